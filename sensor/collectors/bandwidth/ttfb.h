// Time to first byte of a web URL: a fresh HTTP(S) GET whose host name is
// looked up by a resolver we control, so that the lookup time and the DNS
// servers that answered (or did not) can be reported next to the first-byte
// time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/httpclient/tls.h"
#include "sensor/vynstore/types/measures.h"

namespace vyn::collectors {

// Marks lookup failures (anywhere in an error's chain), so that a probe
// can be retried with another resolver.
const Error& ErrDNSLookup();

// One DNS server contacted during a lookup, in dial order.
struct DNSDial {
  std::string host;       // the server's address without port
  bool answered = false;  // any byte came back from it
};

struct Resolution {
  std::vector<std::string> addresses;  // IP literals, in preference order
  bool lookedUp = false;               // false: nothing was asked (IP literal)
  Duration elapsed{};                  // lookup start to done
  std::vector<DNSDial> dials;          // empty for the system resolver
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Errors wrap ErrDNSLookup().
  virtual vyn::Result<Resolution> Resolve(const Context& ctx, std::string_view host, Duration timeout) = 0;
};

// The C library's resolver (hosts file, NSS, the system's DNS). Cannot
// report which servers it asked.
std::shared_ptr<Resolver> NewSystemResolver();

// Our own stub resolver: asks the servers ("ip" or "ip:port", IPv6 in
// brackets with a port) in order over UDP, recursion desired, for A and
// then AAAA records, and records every server it dialled. A truncated
// answer is asked again over TCP of the same server, within the same time
// limit.
std::shared_ptr<Resolver> NewTrackingResolver(std::vector<std::string> servers);

// The upstream DNS servers of this machine: systemd-resolved's upstream list
// when it runs (its stub at 127.0.0.53 is not what a probe should report),
// else the nameservers of the resolver configuration file.
std::vector<std::string> SystemDNSServers();
// The nameserver lines of a resolv.conf text.
std::vector<std::string> ParseResolvConf(std::string_view text);

// "true", "1", "t", ... as a boolean; nothing for other texts.
std::optional<bool> ParseBool(std::string_view s);

struct ProbeOptions {
  Duration timeout = std::chrono::seconds(20);  // connect and whole exchange
  std::shared_ptr<const httpclient::CertPool> rootCAs;
};

// Times one GET of url (its "#skipverify=<bool>" fragment turns TLS
// verification off and is not sent). TTFB counts from before the lookup to
// the first response byte; DNS is the lookup alone (0 for IP literals).
// Errors: "error creating request: %w", "error making request: %w".
vyn::Result<types::WebContentMeasures> ProbeURL(const Context& ctx, std::string_view url, Resolver& resolver,
                                                const ProbeOptions& opts);

}  // namespace vyn::collectors
