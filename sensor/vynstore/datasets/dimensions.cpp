/*
 * Maps interface-type and utilization-state text to enums, hashes groups of dimension fields into
 * MD5 hex keys, and builds an anonymized copy of a Dimensions set. ComputeHashes runs once per
 * object behind a once-flag. It digests four field groups (network, hardware addresses, location,
 * utilization state) into 32-character hex strings, keeps the network one as NetworkHash, and
 * digests all 128 characters into Hash. Anonymize also builds its copy once and caches it, so both
 * rely on the fields not changing after the first call.
 */
#include "sensor/vynstore/datasets/dimensions.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "sensor/vynstore/privacy/privacy.h"

namespace vyn::datasets {
namespace {

// Writes 32 lowercase hex characters for a 16-byte digest, high nibble first. out needs room for
// 32 characters and gets no terminator.
void HexInto(const unsigned char* digest, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
}

void Md5HexInto(std::string_view bytes, char* out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16) {
    // Only reachable with a crypto library that refuses MD5; a constant key
    // keeps grouping working (everything falls into one group).
    std::memset(digest, 0, sizeof digest);
  }
  HexInto(digest, out);
}

// Lowers ASCII letters only; bytes outside A–Z, including UTF-8 multibyte sequences, pass through
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

// Matching ignores case: "VPN" and "Bluetooth" both fold into kOther, and anything unlisted
// becomes kUnknown.
NetworkInterfaceType NewNetworkInterfaceType(std::string_view text) {
  const std::string t = Lower(text);
  if (t == "wifi") return NetworkInterfaceType::kWifi;
  if (t == "ethernet") return NetworkInterfaceType::kEthernet;
  if (t == "cellular") return NetworkInterfaceType::kCellular;
  if (t == "other" || t == "vpn" || t == "bluetooth") return NetworkInterfaceType::kOther;
  return NetworkInterfaceType::kUnknown;
}

// kUnknown and any unlisted value render as empty text. The text for kOther does not map back to
// vpn or bluetooth.
std::string_view NetworkInterfaceTypeText(NetworkInterfaceType t) {
  switch (t) {
    case NetworkInterfaceType::kWifi:
      return "wifi";
    case NetworkInterfaceType::kEthernet:
      return "ethernet";
    case NetworkInterfaceType::kOther:
      return "other";
    case NetworkInterfaceType::kCellular:
      return "cellular";
    default:
      return "";
  }
}

// Requires an exact, case-sensitive match on the whole text. For example, "top.download" gives
// kTopDownload and "x.idle" gives kUnknown.
NetworkState ParseNetworkState(std::string_view text) {
  static constexpr std::pair<std::string_view, NetworkState> kStates[] = {
      {"idle", NetworkState::kIdle},
      {"content.upload", NetworkState::kContentUpload},
      {"top.upload", NetworkState::kTopUpload},
      {"content.download", NetworkState::kContentDownload},
      {"top.download", NetworkState::kTopDownload},
      {"content", NetworkState::kContent},
      {"top", NetworkState::kTop},
  };
  for (const auto& [name, state] : kStates) {
    if (name == text) return state;
  }
  return NetworkState::kUnknown;
}

// A fixed byte order makes enum values hash the same on any host: 1 becomes the bytes 01 00 00 00.
std::array<char, 4> LittleEndian32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff), static_cast<char>((u >> 16) & 0xff),
          static_cast<char>((u >> 24) & 0xff)};
}

std::string Md5Hex(std::string_view bytes) {
  std::string out(32, '0');
  Md5HexInto(bytes, out.data());
  return out;
}

// Parts are concatenated with no separators, so ("ab", "c") and ("a", "bc") give the same key.
std::string combineDimensionsKey(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string buf(base);
  for (auto p : parts) buf.append(p);
  return Md5Hex(buf);
}

// Only the five field groups are copied. The once-flags and caches start fresh in the copy, which
// also lets the class be copied despite std::once_flag being non-copyable.
Dimensions::Dimensions(const Dimensions& o)
    : Device(o.Device), Network(o.Network), Location(o.Location), Utilization(o.Utilization), Extra(o.Extra) {}

Dimensions& Dimensions::operator=(const Dimensions& o) {
  Device = o.Device;
  Network = o.Network;
  Location = o.Location;
  Utilization = o.Utilization;
  Extra = o.Extra;
  return *this;
}

bool Dimensions::Equal(const Dimensions& o) const {
  return Device == o.Device && Network == o.Network && Location == o.Location && Utilization == o.Utilization &&
         Extra == o.Extra;
}

void Dimensions::ComputeHashes() const {
  std::call_once(hash_once_, [this] {
    char groups[4 * 32];
    std::string buf;
    buf.reserve(256);

    // Field texts are joined without separators, and the network type follows as four
    // little-endian bytes.
    buf.append(Network.NetworkName).append(Network.PrivateIP).append(Network.MeasureEndpoint);
    auto nt = LittleEndian32(static_cast<std::int32_t>(Network.NetworkType));
    buf.append(nt.data(), nt.size());
    Md5HexInto(buf, groups);
    std::memcpy(network_hash_.data(), groups, 32);

    buf.clear();
    buf.append(Extra.MACAddress).append(Extra.BSSID);
    Md5HexInto(buf, groups + 32);

    buf.clear();
    buf.append(Location.CountryCode)
        .append(Location.State)
        .append(Location.City)
        .append(Location.ISPName)
        .append(Location.PublicIP);
    Md5HexInto(buf, groups + 64);

    auto ns = LittleEndian32(static_cast<std::int32_t>(Utilization.NetworkState));
    Md5HexInto(std::string_view(ns.data(), ns.size()), groups + 96);

    // The overall hash digests all four group hex strings, so a change in any group changes it.
    Md5HexInto(std::string_view(groups, sizeof groups), hash_.data());
  });
}

std::string_view Dimensions::Hash() const {
  ComputeHashes();
  return {hash_.data(), hash_.size()};
}

std::string_view Dimensions::NetworkHash() const {
  ComputeHashes();
  return {network_hash_.data(), network_hash_.size()};
}

// A half-set coordinate pair is dropped. A full pair goes through coordinate anonymizing, and
// names and addresses go through string or IP anonymizing. The result is cached, so later calls
// return the same pointer.
DimensionsPtr Dimensions::Anonymize() const {
  std::call_once(anon_once_, [this] {
    auto d = std::make_shared<Dimensions>(*this);
    if (!(d->Location.Latitude && d->Location.Longitude)) {
      d->Location.Latitude.reset();
      d->Location.Longitude.reset();
    } else {
      auto [lat, lon] = privacy::AnonymizeLatLon(*d->Location.Latitude, *d->Location.Longitude);
      d->Location.Latitude = lat;
      d->Location.Longitude = lon;
    }
    d->Device.VynName = privacy::AnonymizeString(d->Device.VynName);
    d->Device.DeviceName = privacy::AnonymizeString(d->Device.DeviceName);
    d->Network.NetworkName = privacy::AnonymizeString(d->Network.NetworkName);
    d->Extra.MACAddress = privacy::AnonymizeString(d->Extra.MACAddress);
    d->Extra.BSSID = privacy::AnonymizeString(d->Extra.BSSID);
    d->Network.PrivateIP = privacy::AnonymizeIP(d->Network.PrivateIP);
    d->Location.PublicIP = privacy::AnonymizeIP(d->Location.PublicIP);
    anon_ = std::move(d);
  });
  return anon_;
}

// A single shared empty instance is built on first use, so its hashes and anonymized copy are also
// computed only once.
const DimensionsPtr& Dimensions::Empty() {
  static const DimensionsPtr empty = std::make_shared<const Dimensions>();
  return empty;
}

}  // namespace vyn::datasets
