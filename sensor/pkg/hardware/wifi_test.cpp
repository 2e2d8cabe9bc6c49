/*
 * Table-driven checks of the WiFi helpers: text and width conversions, information-element
 * parsing, standard inference from elements and frequency, and the channel and frequency mappings
 * in both directions. Each table row is checked on its own, and its input is streamed into the
 * failure message so a failing row can be identified.
 */
#include "sensor/pkg/hardware/wifi.h"

#include <gtest/gtest.h>

namespace vyn::hardware {
namespace {

// The mode rows show that a leading space and upper case are tolerated and that a trailing word
// such as "(HE)" is dropped. A bare "802.11" or an empty text yields Unknown.
TEST(Wifi, TextConversions) {
  struct {
    const char* in;
    PhyMode want;
  } modes[] = {
      {"802.11ac", PhyMode::k80211ac}, {" 802.11AX (HE)", PhyMode::k80211ax}, {"802.11ad", PhyMode::k80211ax},
      {"802.11be", PhyMode::k80211be}, {"802.11b", PhyMode::k80211b},         {"802.11", PhyMode::kUnknown},
      {"", PhyMode::kUnknown},
  };
  for (const auto& c : modes) EXPECT_EQ(ConvertPhyMode(c.in), c.want) << c.in;

  // 8080 is the encoding for 80+80 MHz. 10 MHz and 0 both fall outside the accepted set and map to
  // k0.
  struct {
    int mhz;
    ChannelWidth want;
  } widths[] = {
      {20, ChannelWidth::k20},         {40, ChannelWidth::k40},   {80, ChannelWidth::k80}, {160, ChannelWidth::k160},
      {8080, ChannelWidth::k80Plus80}, {320, ChannelWidth::k320}, {10, ChannelWidth::k0},  {0, ChannelWidth::k0}};
  for (const auto& c : widths) EXPECT_EQ(ChannelWidthFromMHz(c.mhz), c.want) << c.mhz;

  EXPECT_EQ(ChannelBandFromText("2.4GHz"), ChannelBand::k2_4GHz);
  EXPECT_EQ(ChannelBandFromText("6GHz"), ChannelBand::k6GHz);
  // Spacing matters here: "5 GHz" with a space does not match "5GHz" and gives Unknown.
  EXPECT_EQ(ChannelBandFromText("5 GHz"), ChannelBand::kUnknown);

  // Matching ignores case and accepts a space in place of the hyphen. A bare "WPA3-SAE" or "WPA2",
  // without Personal or Enterprise, gets the generic kWPA3 or kWPA2.
  struct {
    const char* in;
    SecurityType want;
  } sec[] = {
      {"WPA3-Enterprise", SecurityType::kWPA3Enterprise},
      {"wpa3 personal", SecurityType::kWPA3Personal},
      {"WPA3-SAE", SecurityType::kWPA3},
      {"WPA2-Personal", SecurityType::kWPA2Personal},
      {"WPA2", SecurityType::kWPA2},
      {"WPA-Enterprise", SecurityType::kWPAEnterprise},
      {"wep", SecurityType::kWEP},
      {"Open", SecurityType::kOpen},
      {"", SecurityType::kUnknown},
  };
  for (const auto& c : sec) EXPECT_EQ(SecurityFromText(c.in), c.want) << c.in;
}

// The bytes hold element 0 of length 3 ("abc") and element 1 of length 2, then element 45, which
// claims 26 bytes with only 1 present. The truncated third element is dropped and the first two
// are kept. A single byte is shorter than the 2-byte header and gives no elements.
TEST(Wifi, InformationElementsStopAtATruncatedOne) {
  const std::uint8_t raw[] = {0, 3, 'a', 'b', 'c', 1, 2, 0x82, 0x84, 45, 26, 1};
  auto ies = ParseInformationElements(raw);
  ASSERT_EQ(ies.size(), 2u);
  EXPECT_EQ(ies[0].ID, 0);
  EXPECT_EQ(ies[0].Data, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(ies[1].ID, 1);
  const std::uint8_t one[] = {7};
  EXPECT_TRUE(ParseInformationElements(one).empty());
}

// The rows fix the precedence. Extension 255 whose first byte is 106 gives be, even alongside
// other elements. Extension 255 with 35 gives ax, 192 gives ac and 61 gives n. Without these, 5955
// MHz alone gives ax and 5180 with OFDM rates gives a. On 2412 MHz, element 42 or OFDM rates give
// g, and DSSS rates alone give b. An extension with an unlisted first byte counts for nothing.
TEST(Wifi, StandardFromElementsAndFrequency) {
  using IE = InformationElement;
  const IE dsss{1, {0x82, 0x84, 0x8b, 0x96}};  // 1, 2, 5.5, 11 Mb/s
  const IE ofdm{50, {0x0c, 0x12, 0x18}};       // 6, 9, 12 Mb/s
  struct {
    const char* name;
    std::vector<IE> ies;
    int freq;
    PhyMode want;
  } cases[] = {
      {"EHT beats everything", {dsss, {45, {0}}, {255, {35}}, {255, {106}}}, 2412, PhyMode::k80211be},
      {"HE capabilities", {{255, {35, 1}}, {191, {0}}}, 5180, PhyMode::k80211ax},
      {"VHT operation", {{192, {1, 42, 0}}}, 5180, PhyMode::k80211ac},
      {"HT", {{61, {6}}}, 2437, PhyMode::k80211n},
      {"6 GHz without HE elements", {}, 5955, PhyMode::k80211ax},
      {"5 GHz legacy", {ofdm}, 5180, PhyMode::k80211a},
      {"ERP", {dsss, {42, {0}}}, 2412, PhyMode::k80211g},
      {"OFDM rates", {dsss, ofdm}, 2412, PhyMode::k80211g},
      {"DSSS only", {dsss}, 2412, PhyMode::k80211b},
      {"nothing known", {{0, {'x'}}}, 2412, PhyMode::kUnknown},
      {"other extension", {{255, {12}}}, 2412, PhyMode::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(InferWifiStandard(c.ies, c.freq), c.want) << c.name;
}

// For example, 2.4 GHz channel 6 gives 2407 + 5*6 = 2437, while channel 14 is the special 2484. 5
// GHz channel 36 gives 5000 + 5*36 = 5180, and 6 GHz channel 181 gives 5950 + 5*181 = 6855.
// Combinations the mode cannot hold yield frequency 0, sometimes with the band kept and sometimes
// with Unknown.
TEST(Wifi, BandAndFrequencyEstimate) {
  struct {
    PhyMode mode;
    int channel;
    ChannelBand band;
    int mhz;
  } cases[] = {
      {PhyMode::k80211g, 6, ChannelBand::k2_4GHz, 2437},  {PhyMode::k80211b, 14, ChannelBand::k2_4GHz, 2484},
      {PhyMode::k80211g, 40, ChannelBand::k2_4GHz, 0},    {PhyMode::k80211n, 6, ChannelBand::kUnknown, 0},
      {PhyMode::k80211a, 36, ChannelBand::k5GHz, 5180},   {PhyMode::k80211ac, 6, ChannelBand::kUnknown, 0},
      {PhyMode::k80211ax, 149, ChannelBand::k5GHz, 5745}, {PhyMode::k80211ax, 1, ChannelBand::kUnknown, 0},
      {PhyMode::k80211be, 181, ChannelBand::k6GHz, 6855}, {PhyMode::k80211ax, 21, ChannelBand::k6GHz, 6055},
      {PhyMode::k80211n, 20, ChannelBand::k6GHz, 6050},   {PhyMode::kUnknown, 36, ChannelBand::k5GHz, 5180},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EstimateBandAndFrequency(c.mode, c.channel), std::make_pair(c.band, c.mhz))
        << ToString(c.mode) << " " << c.channel;
  }
}

// 5955 is 6 GHz channel 1 ((5955-5950)/5), and 5935 is the separate 6 GHz channel 2. 5865 and 5885
// follow the 5 GHz formula to 173 and 177. 60480 and 0 lie outside every band and give 0.
TEST(Wifi, FrequencyToChannel) {
  struct {
    int mhz, channel;
  } cases[] = {{2412, 1}, {2437, 6}, {2484, 14}, {5180, 36}, {5865, 173}, {5885, 177},
               {5935, 2}, {5955, 1}, {6415, 93}, {60480, 0}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(FrequencyToChannel(c.mhz), c.channel) << c.mhz;
}

}  // namespace
}  // namespace vyn::hardware
