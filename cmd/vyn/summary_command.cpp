#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/vyn/sensor_command.h"
#include "sensor/app/app.h"

namespace vyn::cmd {

namespace {

constexpr const char* kSummaryUsage =
    "Usage: vyn summary [options]\n"
    "\n"
    "Prints the Vyn Score of a running sensor over the last minute, 5 minutes,\n"
    "hour and day. The sensor is asked over its local API on 127.0.0.1.\n"
    "\n"
    "Options:\n"
    "  --port N    the local API port (default: VYN_LOCAL_API_PORT, else 7080)\n"
    "  --json      print the summary as the sensor serves it\n";

// One reporting window: ms is matched against a score's duration_ms, label is the short form used
// by ScoreLine and name the long form used by SummaryText.
struct Window {
  std::int64_t ms;
  const char* label;
  const char* name;
};
// Array order is output order; the 60000 ms entry is the one-minute window SummaryText checks for
// its "No score yet" hint.
constexpr Window kWindows[] = {
    {60000, "1m", "1 minute"}, {300000, "5m", "5 minutes"}, {3600000, "1h", "1 hour"}, {86400000, "24h", "24 hours"}};

// Returns a pointer into summary, valid only while summary lives; null when vyn_scores is missing,
// not an array or has no object with that duration_ms. Entries without duration_ms read as -1 and
// never match, and the first match wins.
const nlohmann::json* WindowScore(const nlohmann::json& summary, std::int64_t ms) {
  auto it = summary.find("vyn_scores");
  if (it == summary.end() || !it->is_array()) return nullptr;
  for (const auto& s : *it) {
    if (s.is_object() && s.value("duration_ms", std::int64_t{-1}) == ms) return &s;
  }
  return nullptr;
}

// A null score or a non-numeric display prints as "--"; a fractional display is truncated by
// get<int64_t>, so 73.9 prints as 73.
std::string Display(const nlohmann::json* s) {
  if (!s) return "--";
  auto it = s->find("display");
  if (it == s->end() || !it->is_number()) return "--";
  return std::to_string(it->get<std::int64_t>());
}

// A GET over plain HTTP/1.1 to 127.0.0.1; returns the status and body.
Result<std::pair<int, std::string>> LocalGet(int port, const std::string& path) {
  // SOCK_CLOEXEC keeps the socket out of child processes; Closer closes it on every return path
  // below.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Ten-second limits on each recv and send, so a stalled sensor makes the call fail instead of
  // hang.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing listening on the port makes connect fail, which is reported as no running sensor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Failf("no sensor is running on 127.0.0.1:{} ({}); start one with `vyn sensor --loopback`", port,
                 std::strerror(errno));
  }
  // Connection: close makes the server end the answer by closing, which is what stops the read
  // loop below.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a reset connection into an error return instead of SIGPIPE; a short send
  // also counts as failure.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return Failf("sending the request failed: {}", std::strerror(errno));
  }
  std::string raw;
  char buf[16384];
  // Reads until EOF, but stops once 8 MiB (8 << 20 bytes) have arrived; a timeout surfaces as a
  // recv error.
  while (raw.size() < (8u << 20)) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) return Failf("reading the answer failed: {}", std::strerror(errno));
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  // Header and body split at the first blank line; an answer not starting with HTTP/ is refused.
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return Failf("malformed answer");
  const std::string head = raw.substr(0, head_end);
  std::string body = raw.substr(head_end + 4);
  const auto sp = head.find(' ');
  // The status is the number after the first space of the status line: "HTTP/1.1 200 OK" gives
  // 200, and no space gives 0.
  const int status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Header names are matched without regard to case by lowering the whole head.
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::string out;
    std::size_t pos = 0;
    while (pos < body.size()) {
      const auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // Each chunk is a hex size line, its data, then CRLF: "1a\r\n" is followed by 26 bytes, so
      // the next size line starts at eol+2+26+2. strtoul stops at any chunk extension, and a zero
      // size ends the body.
      const std::size_t len = std::strtoul(body.c_str() + pos, nullptr, 16);
      if (len == 0) break;
      out.append(body, eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    body = std::move(out);
  }
  return std::make_pair(status, std::move(body));
}

}  // namespace

// One line for all windows, e.g. "Vyn Score  1m: 82  5m: 80  1h: --  24h: --".
std::string ScoreLine(const nlohmann::json& summary) {
  std::string line = "Vyn Score";
  for (const auto& w : kWindows) line += "  " + std::string(w.label) + ": " + Display(WindowScore(summary, w.ms));
  return line;
}

// One row per window with the score right-aligned in five columns and, when the score has a digest
// object, the measured seconds and mean lag.
std::string SummaryText(const nlohmann::json& summary) {
  std::string out = "Vyn Score\n";
  for (const auto& w : kWindows) {
    const nlohmann::json* s = WindowScore(summary, w.ms);
    char line[160];
    std::string extra;
    if (s) {
      if (auto d = s->find("digest"); d != s->end() && d->is_object()) {
        const auto measured = d->value("measured_ms", std::int64_t{0});
        // measured_ms is truncated to whole seconds: 59800 gives "measured 59 s", and a missing
        // value reads as 0.
        extra = "  (measured " + std::to_string(measured / 1000) + " s";
        if (auto lag = d->find("lag_mean_us"); lag != d->end() && lag->is_number()) {
          char buf[64];
          // lag_mean_us is in microseconds: 1234 prints ", lag 1.2 ms".
          std::snprintf(buf, sizeof(buf), ", lag %.1f ms", lag->get<double>() / 1000.0);
          extra += buf;
        }
        extra += ")";
      }
    }
    // line holds 160 bytes; snprintf cuts anything longer.
    std::snprintf(line, sizeof(line), "  %-10s %5s%s\n", w.name, Display(s).c_str(), extra.c_str());
    out += line;
  }
  // The hint depends only on the one-minute window being present.
  if (!WindowScore(summary, 60000)) out += "\nNo score yet: the sensor needs a few seconds of measurements.\n";
  return out;
}

// Port precedence is --port, then VYN_LOCAL_API_PORT, then the loopback default; a non-numeric or
// non-positive environment value falls through to the default, while a bad --port is an error.
int RunSummaryCommand(const Args& args) {
  bool json = false;
  int port = 0;
  if (const char* e = std::getenv("VYN_LOCAL_API_PORT"); e && *e) port = std::atoi(e);
  if (port <= 0) port = app::kLoopbackLocalAPIPort;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      std::fputs(kSummaryUsage, stdout);
      return 0;
    } else if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      port = std::atoi(args[++i].c_str());
      if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "vyn summary: invalid port \"%s\"\n", args[i].c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "vyn summary: unknown option \"%s\"\n%s", args[i].c_str(), kSummaryUsage);
      return 2;
    }
  }
  auto r = LocalGet(port, "/api/v1/summary");
  if (!r) {
    std::fprintf(stderr, "vyn summary: %s\n", r.error().Message().c_str());
    return 1;
  }
  // Any status other than 200 is an error, with the body shown as the sensor sent it.
  if (r->first != 200) {
    std::fprintf(stderr, "vyn summary: the sensor answered %d: %s\n", r->first, r->second.c_str());
    return 1;
  }
  // --json passes the body through unparsed, adding a final newline when it lacks one.
  if (json) {
    std::fputs(r->second.c_str(), stdout);
    if (r->second.empty() || r->second.back() != '\n') std::fputc('\n', stdout);
    return 0;
  }
  // Non-throwing parse: invalid JSON yields a discarded value instead of an exception.
  nlohmann::json summary = nlohmann::json::parse(r->second, nullptr, false);
  if (summary.is_discarded()) {
    std::fprintf(stderr, "vyn summary: the sensor's answer is not JSON\n");
    return 1;
  }
  std::fputs(SummaryText(summary).c_str(), stdout);
  return 0;
}

}  // namespace vyn::cmd
