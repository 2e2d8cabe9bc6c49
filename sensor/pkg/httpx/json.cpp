#include "sensor/pkg/httpx/json.h"

namespace vyn::httpx {

std::string HtmlEscapeJson(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9 in UTF-8.
        if (i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          // Consumes both continuation bytes; a 0xE2 not followed by 80 A8 or 80 A9, or too near
          // the end to check, is copied unchanged.
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void WriteJsonText(ResponseWriter& w, int status, std::string_view encoded) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(encoded);
}

}  // namespace vyn::httpx
