/*
 * Measures time to first byte for a URL, resolving the host first and recording DNS time, the
 * resolver that answered and those that did not. Two resolvers sit behind Resolver: one asks the
 * given DNS servers directly over dnsmsg, building and parsing the wire messages here, and one
 * defers to getaddrinfo. ProbeURL strips the fragment (which may carry skipverify), resolves
 * non-literal hosts, then pins the HTTP client to the resolved addresses so that the transport
 * does no second lookup. The timer starts before resolution, so TTFB includes DNS time.
 */
#include "sensor/collectors/bandwidth/ttfb.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "sensor/collectors/response/dns_transport.h"
#include "sensor/pkg/bandwidth/bandwidth.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/httpclient/client.h"
#include "shared/config/url.h"

namespace vyn::collectors {
namespace {

constexpr std::size_t kMaxFailedResolvers = 5;
constexpr Duration kPerServerLimit = std::chrono::seconds(2);

SteadyTime SteadyNow() { return std::chrono::steady_clock::now(); }

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

Error DNSError(std::string text) { return Error::WithCauses(std::move(text), {ErrDNSLookup()}); }

// A DNS server address: "ip", "ip:port", "[v6]" or "[v6]:port", a bare v6.
struct ServerAddr {
  std::string host;
  dnsmsg::ServerAddress address;
};

// Brackets mark a v6 host, and exactly one colon marks "host:port"; any other text, such as a bare
// v6 with many colons, is taken whole as the host on port 53. For example, "[::1]:5353" gives host
// "::1" and port 5353.
std::optional<ServerAddr> ParseServerAddr(std::string_view text) {
  std::string host(text);
  int port = 53;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = std::atoi(std::string(rest.substr(1)).c_str());
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    auto colon = text.find(':');
    host = std::string(text.substr(0, colon));
    port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  }
  auto addr = dnsmsg::MakeServerAddress(host, port);
  if (!addr) return std::nullopt;
  return ServerAddr{host, *addr};
}

std::vector<std::uint8_t> BuildQuery(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id),
                                 0x01,
                                 0x00,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};  // RD; one question
  // Each dot-separated label is written as a length byte followed by its bytes, and empty labels
  // are dropped. For example, "a.bc." becomes 1 'a' 2 'b' 'c' followed by the terminating 0.
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
    if (label.empty()) continue;
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype), 0, 1});
  return q;
}

// Enforces at most 253 characters, labels of 1 to 63 characters, and only letters, digits, '-' and
// '_'. A single trailing dot passes, but a leading or doubled dot fails.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (++label > 63) return false;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Skips a (possibly compressed) name; false when it runs off the message.
bool SkipName(std::span<const std::uint8_t> m, std::size_t& at) {
  // The guard caps the number of labels walked at 128. A compression pointer takes two bytes and
  // ends the name, so it is never followed.
  for (int guard = 0; guard < 128; ++guard) {
    if (at >= m.size()) return false;
    std::uint8_t len = m[at];
    if ((len & 0xC0) == 0xC0) {
      at += 2;
      return at <= m.size();
    }
    ++at;
    if (len == 0) return true;
    at += len;
  }
  return false;
}

struct Answer {
  int rcode = 0;
  std::vector<std::string> addresses;
};

// Returns nullopt only when the header is short, the id differs, or the response bit is unset.
// Truncation after the header returns whatever addresses were collected so far. Only records whose
// type matches qtype with the expected length (4 bytes for type 1, 16 for type 28) become
// addresses.
std::optional<Answer> ParseAnswer(std::span<const std::uint8_t> m, std::uint16_t id, std::uint16_t qtype) {
  if (m.size() < 12 || ((m[0] << 8) | m[1]) != id || !(m[2] & 0x80)) return std::nullopt;
  Answer a;
  a.rcode = m[3] & 0x0F;
  const int qd = (m[4] << 8) | m[5];
  const int an = (m[6] << 8) | m[7];
  std::size_t at = 12;
  for (int i = 0; i < qd; ++i) {
    if (!SkipName(m, at) || at + 4 > m.size()) return a;
    at += 4;
  }
  for (int i = 0; i < an; ++i) {
    if (!SkipName(m, at) || at + 10 > m.size()) return a;
    const int type = (m[at] << 8) | m[at + 1];
    const std::size_t rdlen = (m[at + 8] << 8) | m[at + 9];
    at += 10;
    if (at + rdlen > m.size()) return a;
    char text[INET6_ADDRSTRLEN] = {};
    if (type == qtype && type == 1 && rdlen == 4) {
      ::inet_ntop(AF_INET, &m[at], text, sizeof text);
      a.addresses.emplace_back(text);
    } else if (type == qtype && type == 28 && rdlen == 16) {
      ::inet_ntop(AF_INET6, &m[at], text, sizeof text);
      a.addresses.emplace_back(text);
    }
    at += rdlen;
  }
  return a;
}

class TrackingResolver final : public Resolver {
 public:
  explicit TrackingResolver(std::vector<std::string> servers) : servers_(std::move(servers)) {}

  vyn::Result<Resolution> Resolve(const Context& ctx, std::string_view host, Duration timeout) override {
    Resolution out;
    if (IsIPLiteral(host)) {
      out.addresses.emplace_back(host);
      return out;
    }
    out.lookedUp = true;
    if (!ValidName(host)) return Fail(DNSError(fmt::format("lookup {}: invalid name", host)));
    const SteadyTime start = SteadyNow();
    // A non-positive timeout falls back to 10 s overall. Each server gets at most kPerServerLimit
    // of what remains; for example, with a 5 s timeout a server queried at 4.5 s gets 0.5 s.
    const SteadyTime deadline = start + (timeout > Duration::zero() ? timeout : std::chrono::seconds(10));
    Error last = DNSError(fmt::format("lookup {}: no DNS servers", host));
    // Type 1 is asked of every server before type 28. The first non-empty answer wins, and rcode 3
    // from any server ends the lookup at once.
    for (std::uint16_t qtype : {std::uint16_t{1}, std::uint16_t{28}}) {
      bool nodata = false;
      for (const auto& s : servers_) {
        if (ctx.Done())
          return Fail(
              Error::WithCauses(fmt::format("lookup {}: {}", host, ctx.Err().Message()), {ErrDNSLookup(), ctx.Err()}));
        auto addr = ParseServerAddr(s);
        if (!addr) {
          log::Warn("ignoring invalid DNS server address", {{"server", s}});
          continue;
        }
        // The dial entry is pushed before the query so that Query can set its answered flag
        // through a pointer used only during that call.
        out.dials.push_back({addr->host, false});
        auto r = Query(ctx, *addr, host, qtype, std::min(deadline, SteadyNow() + kPerServerLimit),
                       &out.dials.back().answered);
        if (!r) {
          last = DNSError(fmt::format("lookup {} on {}: {}", host, addr->host, r.error().Message()));
          continue;
        }
        if (r->rcode == 3) {
          out.elapsed = SteadyNow() - start;
          return Fail(DNSError(fmt::format("lookup {} on {}: no such host", host, addr->host)));
        }
        if (r->rcode != 0) {
          last = DNSError(fmt::format("lookup {} on {}: server failure (rcode {})", host, addr->host, r->rcode));
          continue;
        }
        if (!r->addresses.empty()) {
          out.addresses = std::move(r->addresses);
          out.elapsed = SteadyNow() - start;
          return out;
        }
        nodata = true;
        break;  // answered without records of this type: try the next type
      }
      // When type 1 got no answer from any server and the deadline has passed, type 28 is not
      // tried.
      if (!nodata && qtype == 1 && SteadyNow() >= deadline) break;
      // An empty but successful answer replaces earlier server errors with "no such host".
      if (nodata) last = DNSError(fmt::format("lookup {}: no such host", host));
    }
    return Fail(last);
  }

 private:
  vyn::Result<Answer> Query(const Context& ctx, const ServerAddr& addr, std::string_view host, std::uint16_t qtype,
                            SteadyTime deadline, bool* answered) {
    std::uint16_t id;
    {
      // Draws from rng_ are serialized so that concurrent Resolve calls can share the generator
      // for query ids.
      std::lock_guard l(mu_);
      id = static_cast<std::uint16_t>(rng_());
    }
    const auto q = BuildQuery(id, host, qtype);
    auto msg = dnsmsg::ExchangeWith(ctx, addr.address, q, id, deadline, answered);
    if (!msg) return Fail(msg.error());
    auto a = ParseAnswer(*msg, id, qtype);
    if (!a) return Fail(Errorf("malformed answer"));
    return *a;
  }

  const std::vector<std::string> servers_;
  std::mutex mu_;
  std::mt19937 rng_{std::random_device{}()};
};

class SystemResolver final : public Resolver {
 public:
  // The context and timeout are ignored, and elapsed covers only the getaddrinfo call.
  vyn::Result<Resolution> Resolve(const Context&, std::string_view host, Duration) override {
    Resolution out;
    if (IsIPLiteral(host)) {
      out.addresses.emplace_back(host);
      return out;
    }
    out.lookedUp = true;
    const SteadyTime start = SteadyNow();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string h(host);
    int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
    out.elapsed = SteadyNow() - start;
    if (rc != 0) return Fail(DNSError(fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));
    for (auto* ai = res; ai; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (ai->ai_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
      } else if (ai->ai_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      // Duplicate addresses returned by getaddrinfo are kept once, in first-seen order.
      if (std::find(out.addresses.begin(), out.addresses.end(), text) == out.addresses.end())
        out.addresses.emplace_back(text);
    }
    ::freeaddrinfo(res);
    if (out.addresses.empty()) return Fail(DNSError(fmt::format("lookup {}: no such host", host)));
    return out;
  }
};

std::string ReadText(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

const Error& ErrDNSLookup() {
  static const Error e = Error::Sentinel("dns lookup failed");
  return e;
}

std::shared_ptr<Resolver> NewSystemResolver() { return std::make_shared<SystemResolver>(); }

std::shared_ptr<Resolver> NewTrackingResolver(std::vector<std::string> servers) {
  return std::make_shared<TrackingResolver>(std::move(servers));
}

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Only lines whose first word is "nameserver" and that have a second word count. An address
    // containing ':' is bracketed, so "nameserver fe80::1" yields "[fe80::1]", which
    // ParseServerAddr reads as that host on port 53.
    if (!(words >> key >> value) || key != "nameserver") continue;
    if (value.find(':') != std::string::npos && value.front() != '[') value = "[" + value + "]";
    out.push_back(value);
  }
  return out;
}

std::vector<std::string> SystemDNSServers() {
  auto servers = ParseResolvConf(ReadText("/etc/resolv.conf"));
  const bool stub = std::any_of(servers.begin(), servers.end(), [](const std::string& s) { return s == "127.0.0.53"; });
  if (stub) {
    auto upstream = ParseResolvConf(ReadText("/run/systemd/resolve/resolv.conf"));
    if (!upstream.empty()) return upstream;
  }
  return servers;
}

// Only the six true and six false spellings listed here are accepted; anything else is nullopt,
// which ProbeURL treats as false.
std::optional<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

vyn::Result<types::WebContentMeasures> ProbeURL(const Context& ctx, std::string_view rawURL, Resolver& resolver,
                                                const ProbeOptions& opts) {
  auto parsed = config::ParseUrl(rawURL);
  if (!parsed) return Fail(Error::Wrap("error creating request", parsed.error()));
  bool skipVerify = false;
  std::string url(rawURL);
  if (auto hash = url.find('#'); hash != std::string::npos) {
    url.resize(hash);
    auto q = config::ParseQuery(parsed->fragment);
    if (q) {
      if (auto it = q->find("skipverify"); it != q->end() && !it->second.empty()) {
        skipVerify = ParseBool(it->second.front()).value_or(false);
      }
    }
  }
  if (auto st = httpclient::ValidateURL(url); !st) return Fail(Error::Wrap("error creating request", st.error()));
  const std::string host = parsed->Hostname();
  std::string port = parsed->Port();
  // Without an explicit port, "https" maps to 443 and any other scheme to 80.
  if (port.empty()) port = parsed->scheme == "https" ? "443" : "80";

  types::WebContentMeasures m;
  m.URL = std::string(rawURL);
  // Set up what can be before the clock starts.
  auto o = httpclient::Options::Probe(opts.timeout);
  o.skipVerify = skipVerify;
  o.rootCAs = opts.rootCAs;
  const SteadyTime start = SteadyNow();
  if (!IsIPLiteral(host)) {
    auto res = resolver.Resolve(ctx, host, opts.timeout);
    if (!res) return Fail(Error::Wrap("error making request", res.error()));
    // DNS time is recorded only when a real lookup ran; literal hosts leave m.DNS unset.
    if (res->lookedUp) {
      m.DNS = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(res->elapsed).count());
    }
    // A later answered dial overwrites DNSResolver, and failed dials are capped at
    // kMaxFailedResolvers.
    for (const auto& d : res->dials) {
      if (d.answered) {
        m.DNSResolver = d.host;
      } else if (m.DNSFailedResolvers.size() < kMaxFailedResolvers) {
        m.DNSFailedResolvers.push_back(d.host);
      }
    }
    // Connect where our lookup said, so the transport does no lookup of
    // its own.
    std::string addrs;
    for (const auto& a : res->addresses) {
      if (!addrs.empty()) addrs += ",";
      addrs += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    o.resolve.push_back(host + ":" + port + ":" + addrs);
  }
  auto client = httpclient::Client::New(o);
  if (!client) return Fail(Error::Wrap("error creating request", client.error()));
  httpclient::Request req;
  req.url = url;
  req.headers.Set("Pragma", "no-cache");
  req.headers.Set("Cache-Control", "no-cache");
  // The first byte is all we time; the body is not needed.
  req.onHeaders = [](const httpclient::Response&) { return false; };
  httpclient::Response resp;
  if (auto st = (*client)->Perform(ctx, req, &resp); !st) {
    return Fail(Error::Wrap("error making request", st.error()));
  }
  // The first available of firstByte, headersReceived and end is used, so TTFB always has an end
  // point.
  const SteadyTime first = resp.timing.firstByte         ? *resp.timing.firstByte
                           : resp.timing.headersReceived ? *resp.timing.headersReceived
                                                         : resp.timing.end;
  // The span is measured from start, which was taken before resolution, so DNS time is included in
  // TTFB.
  m.TTFB = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(first - start).count());
  m.ServerPoP = bandwidth::ServerPoPFromHeader(resp.headers);
  return m;
}

}  // namespace vyn::collectors
