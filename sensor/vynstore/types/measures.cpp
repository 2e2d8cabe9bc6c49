/*
 * Masks identifying fields of web and nearby-AP measures in place, by level rank.
 */
#include "sensor/vynstore/types/measures.h"

#include "sensor/vynstore/privacy/privacy.h"

namespace vyn::types {

void WebContentMeasures::AnonymizeAsNeeded(std::string_view level) {
  if (privacy::IdentifiableRank(level) != 0) return;
  DNSResolver = privacy::AnonymizeIP(DNSResolver);
  for (auto& r : DNSFailedResolvers) r = privacy::AnonymizeIP(r);
}

void NearbyAPMeasure::AnonymizeAsNeeded(std::string_view level) {
  // Rank below 2 ("minimal" in tests) masks the BSSID; rank 0 ("none") also the SSID.
  const int rank = privacy::IdentifiableRank(level);
  if (rank < 2) BSSID = privacy::AnonymizeString(BSSID);
  if (rank == 0) SSID = privacy::AnonymizeString(SSID);
}

}  // namespace vyn::types
