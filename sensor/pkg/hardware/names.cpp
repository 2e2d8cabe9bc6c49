/*
 * Turns the hardware enums into their display names by indexing a table per enum, and any value
 * outside a table gets that enum's fallback name. Each table is read by the enum's integer value,
 * so its entries have to stay in the enum's declared order starting at 0. ErrNotSupported returns
 * one static sentinel Error, the same object on every call. CleanHostName strips a single
 * local-domain suffix from a host name.
 */
#include <array>

#include "sensor/pkg/hardware/hardware.h"

namespace vyn::hardware {
namespace {

template <std::size_t N>
std::string_view NameOf(const std::array<std::string_view, N>& names, int v, std::string_view fallback) {
  // Negative values and values at or past N give the fallback instead of reading outside the
  // table.
  if (v < 0 || static_cast<std::size_t>(v) >= N) return fallback;
  return names[static_cast<std::size_t>(v)];
}

}  // namespace

std::string_view ToString(InterfaceType t) {
  static constexpr std::array<std::string_view, 7> kNames = {"Unknown",  "None", "Bluetooth", "Cellular",
                                                             "Ethernet", "VPN",  "WiFi"};
  return NameOf(kNames, static_cast<int>(t), "Unknown");
}

std::string_view ToString(PermissionType p) {
  static constexpr std::array<std::string_view, 3> kNames = {"Unknown", "Denied", "Granted"};
  return NameOf(kNames, static_cast<int>(p), "Unknown");
}

std::string_view ToString(PhyMode m) {
  static constexpr std::array<std::string_view, 8> kNames = {"Unknown", "802.11a",  "802.11b",  "802.11g",
                                                             "802.11n", "802.11ac", "802.11ax", "802.11be"};
  return NameOf(kNames, static_cast<int>(m), "Unknown");
}

std::string_view ToString(ChannelBand b) {
  static constexpr std::array<std::string_view, 4> kNames = {"Unknown", "2.4GHz", "5GHz", "6GHz"};
  return NameOf(kNames, static_cast<int>(b), "Unknown");
}

std::string_view ToString(ChannelWidth w) {
  static constexpr std::array<std::string_view, 14> kNames = {"0",  "1",  "2",  "4",  "5",     "8",   "10",
                                                              "16", "20", "40", "80", "80+80", "160", "320"};
  // Entries are widths in MHz by enum position, e.g. value 8 gives "20", and out-of-range values
  // give "0".
  return NameOf(kNames, static_cast<int>(w), "0");
}

std::string_view ToString(SecurityType s) {
  static constexpr std::array<std::string_view, 13> kNames = {"Unknown",  "Open",          "WEP",
                                                              "WPA",      "WPA-Personal",  "WPA-Enterprise",
                                                              "WPA2",     "WPA2-Personal", "WPA2-Enterprise",
                                                              "WPA3",     "WPA3-Personal", "WPA3-Enterprise",
                                                              "WPA2/WPA3"};
  return NameOf(kNames, static_cast<int>(s), "Unknown");
}

std::string_view ToString(PowerStateType s) {
  static constexpr std::array<std::string_view, 3> kNames = {"unknown", "wake", "sleep"};
  return NameOf(kNames, static_cast<int>(s), "unknown");
}

const Error& ErrNotSupported() {
  static const Error e = Error::Sentinel("not supported");
  return e;
}

// Matching is case-sensitive, only the first matching suffix in list order is removed, and only
// once: "a.lan.local" becomes "a.lan", while "box.LAN" is unchanged.
std::string CleanHostName(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kSuffixes = {
      ".local", ".lan", ".home", ".corp", ".internal", ".intranet", ".private", ".workgroup", ".localdomain"};
  for (std::string_view suffix : kSuffixes) {
    if (name.ends_with(suffix)) return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::string(name);
}

}  // namespace vyn::hardware
