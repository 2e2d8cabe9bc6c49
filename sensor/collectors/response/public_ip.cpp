/*
 * Finds the sensor's public address by asking DNS providers, in a shuffled order cut to
 * maxProviders, a question whose answer is the asking address, and falls back to the trace page
 * over HTTPS when they all fail. resolvePublicIP builds each query with a random ID, sends it
 * through Exchange under its own time limit, matches the reply with FirstAnswer against the same
 * Question and keeps only text IsIPAddress accepts; resolveFromTrace passes the page body to
 * ParseTraceBody, which applies the same check.
 */
#include "sensor/collectors/response/public_ip.h"

#include <arpa/inet.h>

#include <algorithm>

#include "sensor/collectors/response/dns_message.h"
#include "sensor/pkg/anyping/dns.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/httpclient/client.h"
#include "sensor/pkg/httpclient/tls.h"

namespace vyn::collectors {

PublicIPConfig DefaultPublicIPConfig() {
  PublicIPConfig c;
  c.providers = {
      {"cloudflare", "whoami.cloudflare.", dnsmsg::kTypeTXT, dnsmsg::kClassCHAOS, {"1.1.1.1:53", "1.0.0.1:53"}},
      {"google",
       "o-o.myaddr.l.google.com.",
       dnsmsg::kTypeTXT,
       dnsmsg::kClassIN,
       {"216.239.32.10:53", "216.239.34.10:53"}},
      {"akamai", "whoami.akamai.net.", dnsmsg::kTypeA, dnsmsg::kClassIN, {"193.108.88.1:53"}},
      {"opendns", "myip.opendns.com.", dnsmsg::kTypeA, dnsmsg::kClassIN, {"208.67.222.222:53", "208.67.220.220:53"}},
  };
  c.traceURL = "https://vyn.network/cdn-cgi/trace";
  return c;
}

bool IsIPAddress(std::string_view text) {
  // Text of INET6_ADDRSTRLEN characters or more is too long for any address; the string copy gives
  // inet_pton the terminating NUL it needs, and buf fits the 16 bytes of either family.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Result<std::string> ParseTraceBody(std::string_view body) {
  std::size_t pos = 0;
  // The <= lets a last line without a newline be read; an empty body makes one pass over an empty
  // line and ends in the error.
  while (pos <= body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("ip=") && line.size() > 3) {
      std::string_view ip = line.substr(3);
      while (!ip.empty() && (ip.back() == ' ' || ip.back() == '\t')) ip.remove_suffix(1);
      if (IsIPAddress(ip)) return std::string(ip);
      break;
    }
    pos = end + 1;
  }
  return Failf("could not resolve public ip");
}

// config_ is declared before random_, so it is moved in first and random_ then reads the moved-in
// config_.random, taking DefaultRandom() when that is null.
PublicIPResolver::PublicIPResolver(PublicIPConfig config)
    : config_(std::move(config)), random_(config_.random ? config_.random : DefaultRandom()) {}

Result<std::string> PublicIPResolver::Lookup(const Context& ctx) {
  auto ip = resolvePublicIP(ctx);
  if (ip) return ip;
  // A caller's cancellation is reported as such, and no trace request is started.
  if (ctx.Done()) return Fail(ctx.Err());
  if (config_.traceURL.empty()) return ip;
  return resolveFromTrace(ctx);
}

Result<std::string> PublicIPResolver::resolvePublicIP(const Context& ctx) {
  std::vector<const DNSProvider*> order;
  for (const auto& p : config_.providers) order.push_back(&p);
  // Fisher-Yates with the injected source, so tests can fix the order.
  for (std::size_t i = order.size(); i > 1; --i) {
    // j is drawn from [0, i); when each draw returns i - 1, every swap is with itself and the
    // configured order stays.
    const auto j = static_cast<std::size_t>(random_->Int63n(static_cast<std::int64_t>(i)));
    std::swap(order[i - 1], order[j]);
  }
  // A negative maxProviders counts as zero, so nothing is tried and the result is "no answer
  // found"; a provider without servers is skipped below but still takes one of these places.
  if (order.size() > static_cast<std::size_t>(std::max(0, config_.maxProviders))) {
    order.resize(static_cast<std::size_t>(std::max(0, config_.maxProviders)));
  }
  for (const DNSProvider* p : order) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (p->servers.empty()) continue;
    log::Debug("resolving public ip", {{"provider", p->name}});
    const auto& server =
        p->servers[static_cast<std::size_t>(random_->Int63n(static_cast<std::int64_t>(p->servers.size())))];
    const auto id = static_cast<std::uint16_t>(random_->Int63n(65536));
    // The same Question builds the query and checks the reply, so the name carries the trailing
    // dot both times.
    const dnsmsg::Question q{p->query.ends_with('.') ? p->query : p->query + ".", p->qtype, p->qclass};
    auto query = anyping::dnsmsg::BuildQuery(id, q.name, q.type, q.qclass);
    if (!query) {
      log::Error("error resolving public ip", {{"provider", p->name}, {"error", query.error()}});
      continue;
    }
    auto [tctx, cancel] = WithTimeout(ctx, config_.dnsTimeout);
    auto answer = dnsmsg::Exchange(tctx, server, *query, id);
    cancel();
    if (!answer) {
      // Only the end of the caller's context stops the loop; this provider's own time-out moves on
      // to the next one.
      if (ctx.Done()) return Fail(ctx.Err());
      log::Error("error resolving public ip", {{"provider", p->name}, {"error", answer.error()}});
      continue;
    }
    auto text = dnsmsg::FirstAnswer(*answer, id, q);
    if (!text) {
      log::Error("error resolving public ip", {{"provider", p->name}, {"error", text.error()}});
      continue;
    }
    if (!IsIPAddress(*text)) {
      // Never pass on text from the network that is not an address.
      log::Error("error resolving public ip",
                 {{"provider", p->name}, {"error", Error::New("answer is not an IP address")}});
      continue;
    }
    return *text;
  }
  return Failf("no answer found");
}

Result<std::string> PublicIPResolver::resolveFromTrace(const Context& ctx) {
  auto opts = httpclient::Options::Probe(config_.traceTimeout);
  // The page must answer by itself with status 200: no redirect is followed and at most
  // kMaxTraceBodyBytes of body are read.
  opts.maxBodyBytes = kMaxTraceBodyBytes;
  opts.followRedirects = false;
  if (!config_.rootCAsPEM.empty()) {
    auto pool = httpclient::CertPool::FromPEM(config_.rootCAsPEM);
    if (!pool) return Fail(Error::Wrap("failed to load root CAs", pool.error()));
    opts.rootCAs = *pool;
  }
  auto client = httpclient::Client::New(opts);
  if (!client) return Fail(client.error());
  auto [tctx, cancel] = WithTimeout(ctx, config_.traceTimeout);
  auto resp = (*client)->Get(tctx, config_.traceURL);
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("trace answered status {}", resp->status);
  return ParseTraceBody(resp->body);
}

}  // namespace vyn::collectors
