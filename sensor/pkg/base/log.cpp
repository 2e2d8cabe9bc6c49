#include "sensor/pkg/base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "sensor/pkg/base/duration.h"

namespace vyn::log {
namespace {

// Until the logging outputs are configured: text lines on standard error,
// info and above.
class StderrSink : public Sink {
 public:
  bool Enabled(Level l) const override { return l >= Level::kInfo; }
  void Handle(const Record& r) override {
    std::string line = fmt::format("{} {}", LevelName(r.level), r.message);
    for (const auto& a : r.attrs) {
      line += ' ';
      line += a.key;
      line += '=';
      line += ValueText(a.value);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::shared_ptr<Sink> DefaultSink() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StderrSink>());
  return *sink;
}

std::atomic<std::shared_ptr<Sink>>& SinkSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<Sink>>(DefaultSink());
  return *slot;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

bool ParseLevel(std::string_view text, Level* out) {
  std::string up;
  for (char c : text) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    if (up == LevelName(l)) {
      *out = l;
      return true;
    }
  }
  return false;
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  // user-info: scheme://user:pass@host -> scheme://[REDACTED]@host
  auto scheme = out.find("://");
  if (scheme != std::string::npos) {
    auto start = scheme + 3;
    auto end = out.find_first_of("/?#", start);
    auto at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) out.replace(start, at - start, kRedactedText);
  }
  // query values: ?a=1&b=2 -> ?a=[REDACTED]&b=[REDACTED]
  auto q = out.find('?');
  if (q != std::string::npos) {
    auto frag = out.find('#', q);
    std::string query = out.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
    std::string masked;
    std::size_t pos = 0;
    while (pos <= query.size()) {
      auto amp = query.find('&', pos);
      std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      auto eq = part.find('=');
      if (!masked.empty()) masked += '&';
      masked += eq == std::string::npos ? part : part.substr(0, eq + 1) + std::string(kRedactedText);
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    out.replace(q + 1, query.size(), masked);
  }
  return out;
}

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return FormatDuration(x);
        } else if constexpr (std::is_same_v<T, vyn::Error>) {
          return x ? x.Message() : "<nil>";
        } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
          return x.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } else if constexpr (std::is_same_v<T, Redacted>) {
          return std::string(kRedactedText);
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

nlohmann::ordered_json ValueJson(const Value& v) {
  return std::visit(
      [&](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
          return x;
        } else {
          return ValueText(v);
        }
      },
      v);
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  return SinkSlot().exchange(sink ? std::move(sink) : DefaultSink());
}

std::shared_ptr<Sink> CurrentSink() { return SinkSlot().load(); }

bool Enabled(Level l) { return SinkSlot().load()->Enabled(l); }

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  auto sink = SinkSlot().load();
  if (!sink->Enabled(l)) return;
  sink->Handle(Record{std::chrono::system_clock::now(), l, std::string(msg), std::vector<Attr>(attrs)});
}

void LogRecord(Level l, std::string_view msg, std::vector<Attr> attrs) {
  auto sink = SinkSlot().load();
  if (!sink->Enabled(l)) return;
  sink->Handle(Record{std::chrono::system_clock::now(), l, std::string(msg), std::move(attrs)});
}

class Capture::Store : public Sink {
 public:
  bool Enabled(Level) const override { return true; }
  void Handle(const Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  mutable std::mutex mu;
  std::vector<Record> records;
};

Capture::Capture() : store_(std::make_shared<Store>()) { previous_ = SetSink(store_); }

Capture::~Capture() {
  // Only restore when this capture is still the installed sink.
  if (CurrentSink() == store_) SetSink(previous_);
}

std::vector<Record> Capture::Records() const {
  std::lock_guard lock(store_->mu);
  return store_->records;
}

std::size_t Capture::Count(std::string_view message) const {
  std::lock_guard lock(store_->mu);
  std::size_t n = 0;
  for (const auto& r : store_->records) n += r.message == message;
  return n;
}

std::string Capture::AttrOf(std::string_view message, std::string_view key) const {
  std::lock_guard lock(store_->mu);
  for (const auto& r : store_->records) {
    if (r.message != message) continue;
    for (const auto& a : r.attrs) {
      if (a.key == key) return ValueText(a.value);
    }
  }
  return "";
}

}  // namespace vyn::log
