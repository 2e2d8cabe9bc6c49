// JSON answers: never-throwing, HTML-safe encoding.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sensor/pkg/httpx/response.h"

namespace vyn::httpx {

// Escapes "<", ">", "&" and U+2028/U+2029 in dumped JSON text as \u escapes,
// so an answer is safe to embed in a page. Those characters only occur
// inside strings, so replacing them in the whole text is exact.
std::string HtmlEscapeJson(std::string_view dumped);

// Compact JSON with invalid UTF-8 replaced by U+FFFD (the library's default
// throws), HTML-escaped, with a trailing newline.
template <typename Json>
std::string EncodeJson(const Json& value) {
  std::string out = HtmlEscapeJson(value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
  out.push_back('\n');
  return out;
}

// Sends value as "application/json" with the given status.
void WriteJsonText(ResponseWriter& w, int status, std::string_view encoded);
template <typename Json>
void WriteJson(ResponseWriter& w, int status, const Json& value) {
  WriteJsonText(w, status, EncodeJson(value));
}

}  // namespace vyn::httpx
