// Platform-neutral WiFi helpers: text and unit conversions to the
// enumerations, information elements, and band/frequency estimates.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sensor/pkg/hardware/hardware.h"

namespace vyn::hardware {

struct InformationElement {
  std::uint8_t ID = 0;
  std::vector<std::uint8_t> Data;
};

// First space-separated word, lower case: "802.11ac" -> 802.11ac; "802.11ad"
// counts as 802.11ax; anything else is Unknown.
PhyMode ConvertPhyMode(std::string_view text);
// 20, 40, 80, 160, 320 and 8080 (80+80) MHz; anything else is "0".
ChannelWidth ChannelWidthFromMHz(int mhz);
// "2.4GHz", "5GHz", "6GHz"; anything else is Unknown.
ChannelBand ChannelBandFromText(std::string_view text);
// From an authentication text such as "WPA2-Personal" or "wpa3 enterprise".
SecurityType SecurityFromText(std::string_view text);

// ID, length, data...; fewer than 2 bytes give none and a truncated element
// ends the list.
std::vector<InformationElement> ParseInformationElements(std::span<const std::uint8_t> raw);
// The standard an access point speaks, from its elements and frequency.
PhyMode InferWifiStandard(const std::vector<InformationElement>& elements, int frequency_mhz);

// Band and centre frequency from a mode and channel number; an estimate for
// platforms that give the channel only.
std::pair<ChannelBand, int> EstimateBandAndFrequency(PhyMode mode, int channel);
// Channel number of a centre frequency (2.4, 5 and 6 GHz); 0 when unknown.
int FrequencyToChannel(int frequency_mhz);

}  // namespace vyn::hardware
