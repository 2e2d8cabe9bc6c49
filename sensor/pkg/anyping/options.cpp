/*
 * Applies functional options in order to a default PingerOptions; each With* returns a lambda that
 * sets one field, so a later option of the same kind overrides an earlier one.
 */
#include "sensor/pkg/anyping/options.h"

namespace vyn::anyping {

PingerOptions ParseOptions(std::span<const Option> options) {
  PingerOptions out;
  for (const auto& o : options) {
    // Empty options are skipped.
    if (o) o(out);
  }
  return out;
}

Option WithPingInterval(Duration d) {
  return [d](PingerOptions& o) { o.pingInterval = d; };
}

Option WithMaxTimeout(Duration d) {
  return [d](PingerOptions& o) { o.maxTimeout = d; };
}

Option WithInterfaceName(std::string name) {
  return [name = std::move(name)](PingerOptions& o) { o.interfaceName = name; };
}

Option WithAdditionalRootCAs(std::shared_ptr<const CertPool> pool) {
  return [pool = std::move(pool)](PingerOptions& o) { o.additionalRootCAs = pool; };
}

Option WithSkipTLSVerification() {
  return [](PingerOptions& o) { o.skipTLSVerification = true; };
}

}  // namespace vyn::anyping
