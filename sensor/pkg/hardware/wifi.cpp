/*
 * Converts Wi-Fi details from text and from raw frame bytes into the hardware enumerations. The
 * text parsers match known spellings and fall back to an unknown value. ParseInformationElements
 * splits raw bytes into ID/length/data elements, and InferWifiStandard scans those elements to
 * pick the newest standard they show. The band and channel helpers convert between channel numbers
 * and MHz in both directions.
 */
#include "sensor/pkg/hardware/wifi.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace vyn::hardware {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps toupper away from negative values, for which its behaviour is
  // undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

PhyMode ConvertPhyMode(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // For example, "  802.11AC (80 MHz)" becomes "802.11ac" and yields k80211ac.
  std::string word(text.substr(0, text.find_first_of(" \t\n")));
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word == "802.11a") return PhyMode::k80211a;
  if (word == "802.11b") return PhyMode::k80211b;
  if (word == "802.11g") return PhyMode::k80211g;
  if (word == "802.11n") return PhyMode::k80211n;
  if (word == "802.11ac") return PhyMode::k80211ac;
  if (word == "802.11ax" || word == "802.11ad") return PhyMode::k80211ax;
  if (word == "802.11be") return PhyMode::k80211be;
  return PhyMode::kUnknown;
}

ChannelWidth ChannelWidthFromMHz(int mhz) {
  // Only exact MHz values map; 8080 selects 80+80, and anything else, such as 60, gives k0.
  switch (mhz) {
    case 20:
      return ChannelWidth::k20;
    case 40:
      return ChannelWidth::k40;
    case 80:
      return ChannelWidth::k80;
    case 160:
      return ChannelWidth::k160;
    case 8080:
      return ChannelWidth::k80Plus80;
    case 320:  // 802.11be; the enumeration has it, so the conversion must too
      return ChannelWidth::k320;
    default:
      return ChannelWidth::k0;
  }
}

ChannelBand ChannelBandFromText(std::string_view text) {
  // Matching is exact and case-sensitive, so "2.4 GHz" or "5ghz" give kUnknown.
  if (text == "2.4GHz") return ChannelBand::k2_4GHz;
  if (text == "5GHz") return ChannelBand::k5GHz;
  if (text == "6GHz") return ChannelBand::k6GHz;
  return ChannelBand::kUnknown;
}

SecurityType SecurityFromText(std::string_view text) {
  const std::string t = Upper(text);
  struct Family {
    std::string_view name;
    SecurityType enterprise, personal, plain;
  };
  // Because "WPA" is also found inside "WPA2" and "WPA3", the newer families are tested first. For
  // example, "wpa2/wpa3 personal" matches WPA3 first and yields kWPA3Personal.
  static constexpr Family kFamilies[] = {
      {"WPA3", SecurityType::kWPA3Enterprise, SecurityType::kWPA3Personal, SecurityType::kWPA3},
      {"WPA2", SecurityType::kWPA2Enterprise, SecurityType::kWPA2Personal, SecurityType::kWPA2},
      {"WPA", SecurityType::kWPAEnterprise, SecurityType::kWPAPersonal, SecurityType::kWPA},
  };
  for (const auto& f : kFamilies) {
    if (!Has(t, f.name)) continue;
    if (Has(t, "ENTERPRISE")) return f.enterprise;
    if (Has(t, "PERSONAL")) return f.personal;
    return f.plain;
  }
  // Reached only when no WPA family matched; text containing both "WEP" and "OPEN" yields kWEP.
  if (Has(t, "WEP")) return SecurityType::kWEP;
  if (Has(t, "OPEN")) return SecurityType::kOpen;
  return SecurityType::kUnknown;
}

std::vector<InformationElement> ParseInformationElements(std::span<const std::uint8_t> raw) {
  std::vector<InformationElement> out;
  std::size_t off = 0;
  // off never passes raw.size(), so the subtractions cannot wrap; each element needs two header
  // bytes plus len data bytes. For example, {0,3,a,b,c,1} gives one element with ID 0 and the
  // trailing single byte is ignored.
  while (raw.size() - off >= 2) {
    const std::uint8_t id = raw[off];
    const std::size_t len = raw[off + 1];
    // A length running past the end stops parsing; the elements already read are kept.
    if (raw.size() - off - 2 < len) break;
    out.push_back({id, std::vector<std::uint8_t>(raw.begin() + off + 2, raw.begin() + off + 2 + len)});
    off += 2 + len;
  }
  return out;
}

PhyMode InferWifiStandard(const std::vector<InformationElement>& elements, int frequency_mhz) {
  // dsss_only starts true and is cleared by any nonzero rate outside 2, 4, 11 and 22; it only
  // counts when some rate was seen.
  bool eht = false, he = false, vht = false, ht = false, erp = false, ofdm = false, rates = false, dsss_only = true;
  for (const auto& e : elements) {
    switch (e.ID) {
      case 1:   // supported rates
      case 50:  // extended supported rates
        for (std::uint8_t b : e.Data) {
          // For example, byte 0x8c gives rate 12, which sets ofdm and clears dsss_only.
          const int rate = b & 0x7f;  // 500 kb/s units; the high bit marks basic rates
          if (rate == 0) continue;
          rates = true;
          if (rate == 12 || rate == 18 || rate == 24 || rate == 36 || rate == 48 || rate == 72 || rate == 96 ||
              rate == 108) {
            ofdm = true;
          }
          if (!(rate == 2 || rate == 4 || rate == 11 || rate == 22)) dsss_only = false;
        }
        break;
      case 42:
        erp = true;
        break;
      case 45:
      case 61:
        ht = true;
        break;
      case 191:
      case 192:
        vht = true;
        break;
      case 255:
        if (!e.Data.empty()) {
          // An ID 255 element is told apart by its first data byte; an element with empty data
          // sets nothing.
          if (e.Data[0] == 35 || e.Data[0] == 36) he = true;
          if (e.Data[0] == 106 || e.Data[0] == 107) eht = true;
        }
        break;
      default:
        break;
    }
  }
  // The newest standard shown by any element wins. Frequency decides only when no element set
  // those flags. For example, rates {0x82,0x84,0x8b,0x96} at 2412 MHz give k80211b, while adding
  // 0x0c gives k80211g.
  if (eht) return PhyMode::k80211be;
  if (he) return PhyMode::k80211ax;
  if (vht) return PhyMode::k80211ac;
  if (ht) return PhyMode::k80211n;
  if (frequency_mhz >= 5925) return PhyMode::k80211ax;
  if (frequency_mhz >= 5000) return PhyMode::k80211a;
  if (erp || ofdm) return PhyMode::k80211g;
  if (rates && dsss_only) return PhyMode::k80211b;
  return PhyMode::kUnknown;
}

std::pair<ChannelBand, int> EstimateBandAndFrequency(PhyMode mode, int channel) {
  // Channels 32 to 177 are taken as 5 GHz by every branch that checks five.
  const bool five = channel >= 32 && channel <= 177;
  switch (mode) {
    case PhyMode::k80211a:
    case PhyMode::k80211ac:
      // For example, channel 36 gives 5000 + 180 = 5180 MHz.
      if (five) return {ChannelBand::k5GHz, 5000 + 5 * channel};
      return {ChannelBand::kUnknown, 0};
    case PhyMode::k80211b:
    case PhyMode::k80211g:
      if (channel == 14) return {ChannelBand::k2_4GHz, 2484};
      // For example, channel 6 gives 2437 MHz; an out-of-range channel stays in 2.4GHz with
      // frequency 0.
      if (channel >= 1 && channel <= 13) return {ChannelBand::k2_4GHz, 2407 + 5 * channel};
      return {ChannelBand::k2_4GHz, 0};
    case PhyMode::k80211ax:
    case PhyMode::k80211be:
      if (five) return {ChannelBand::k5GHz, 5000 + 5 * channel};
      // The 5 GHz test runs first, so channel 37 gives 5185 MHz, not 6 GHz. Channel 200 gives 6950
      // MHz, and channel 1 gives kUnknown.
      if (channel >= 15 && channel <= 233) return {ChannelBand::k6GHz, 5950 + 5 * channel};
      return {ChannelBand::kUnknown, 0};
    default:
      // Unknown and 802.11n: an 802.11n channel 1-13 stays unknown, as
      // the estimate has always done.
      if (five) return {ChannelBand::k5GHz, 5000 + 5 * channel};
      if ((channel >= 15 && channel <= 31) || (channel >= 178 && channel <= 233)) {
        return {ChannelBand::k6GHz, 5950 + 5 * channel};
      }
      return {ChannelBand::kUnknown, 0};
  }
}

// Examples: 2412 gives 1, 5180 gives 36, 4920 gives 184, 5955 gives 1 and 5935 gives 2. A
// frequency outside every range, such as 2407 or 5950, gives 0.
int FrequencyToChannel(int f) {
  if (f == 2484) return 14;
  if (f > 2407 && f < 2484) return (f - 2407) / 5;
  if (f >= 4910 && f <= 4980) return (f - 4000) / 5;  // 4.9 GHz public safety band
  if (f >= 5000 && f < 5925) return (f - 5000) / 5;   // includes 5845-5885 (channels 169-177)
  if (f == 5935) return 2;
  if (f > 5950 && f <= 7125) return (f - 5950) / 5;
  return 0;
}

}  // namespace vyn::hardware
