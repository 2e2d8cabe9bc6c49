#include "sensor/pkg/logging/format.h"

#include <fmt/format.h>

#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/logging/encode.h"

namespace vyn::logging {
namespace {

// Text that may come from outside (messages, error texts, peer answers)
// passes here first so URL credentials are masked in every format.
template <typename Fn>
void WithMaskedURLs(std::string_view s, Fn&& fn) {
  std::string masked;
  if (MaskURLCredentials(s, masked)) {
    fn(std::string_view(masked));
  } else {
    fn(s);
  }
}

void AppendJSONText(std::string& out, std::string_view s) {
  WithMaskedURLs(s, [&](std::string_view v) { AppendJSONString(out, v); });
}

void AppendTextText(std::string& out, std::string_view s) {
  WithMaskedURLs(s, [&](std::string_view v) { AppendTextValue(out, v); });
}

std::string DumpJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void AppendJSONValue(std::string& out, const log::Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, x, true);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONText(out, x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          AppendJSONString(out, FormatDuration(x));
        } else if constexpr (std::is_same_v<T, vyn::Error>) {
          if (x) {
            AppendJSONText(out, x.Message());
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
          // Pre-encoded JSON is embedded as it is; its strings still get
          // their URL credentials masked.
          std::string dumped = DumpJSON(x);
          std::string masked;
          out += MaskURLCredentials(dumped, masked) ? masked : dumped;
        } else if constexpr (std::is_same_v<T, log::Redacted>) {
          AppendJSONString(out, log::kRedactedText);
        }
      },
      value);
}

void AppendTextAttrValue(std::string& out, const log::Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, x, false);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendTextText(out, x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          AppendTextValue(out, FormatDuration(x));
        } else if constexpr (std::is_same_v<T, vyn::Error>) {
          AppendTextText(out, x ? std::string_view(x.Message()) : std::string_view("<nil>"));
        } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
          AppendTextText(out, DumpJSON(x));
        } else if constexpr (std::is_same_v<T, log::Redacted>) {
          AppendTextValue(out, log::kRedactedText);
        }
      },
      value);
}

// Everything after the time: `"level":…,"msg":…,attrs}\n` or `level=… msg=… k=v\n`.
void AppendBody(std::string& out, const log::Record& r, Format format) {
  if (format == Format::kJSON) {
    out += "\"level\":\"";
    out += log::LevelName(r.level);
    out += "\",\"msg\":";
    AppendJSONText(out, r.message);
    for (const auto& a : r.attrs) {
      if (a.key.empty()) continue;
      out += ',';
      AppendJSONString(out, a.key);
      out += ':';
      AppendJSONValue(out, a.value);
    }
    out += "}\n";
    return;
  }
  out += "level=";
  out += log::LevelName(r.level);
  out += " msg=";
  AppendTextText(out, r.message);
  for (const auto& a : r.attrs) {
    if (a.key.empty()) continue;
    out += ' ';
    AppendTextValue(out, a.key);
    out += '=';
    AppendTextAttrValue(out, a.value);
  }
  out += '\n';
}

void AppendHead(std::string& out, const log::Record& r, Format format, bool utc) {
  if (format == Format::kJSON) {
    out += "{\"time\":\"";
    AppendRFC3339Millis(out, r.time, utc);
    out += "\",";
  } else {
    out += "time=";
    AppendRFC3339Millis(out, r.time, utc);
    out += ' ';
  }
}

}  // namespace

void AppendRecord(std::string& out, const log::Record& r, Format format, bool utc) {
  AppendHead(out, r, format, utc);
  AppendBody(out, r, format);
}

std::string FormatRecord(const log::Record& r, Format format, bool utc) {
  std::string out;
  AppendRecord(out, r, format, utc);
  return out;
}

const std::string& FormattedRecord::Line(Format format, bool utc) {
  const int f = format == Format::kJSON ? 0 : 1;
  auto& line = line_[f][utc ? 1 : 0];
  if (line) return *line;
  auto& body = body_[f];
  if (!body) {
    body.emplace();
    AppendBody(*body, r_, format);
  }
  line.emplace();
  line->reserve(40 + body->size());
  AppendHead(*line, r_, format, utc);
  *line += *body;
  return *line;
}

}  // namespace vyn::logging
