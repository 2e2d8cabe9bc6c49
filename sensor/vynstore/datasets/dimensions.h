// Record dimensions: the context a measurement was taken in (which sensor,
// which network and interface, where, in which utilization state).
//
// A Dimensions value is mutable only while it is being built; once it is
// published as a snapshot or attached to a record it is shared read-only
// (DimensionsPtr) and never modified again. Its hash and masked copy are
// computed at most once and cached.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::datasets {

enum class NetworkInterfaceType : std::int32_t { kUnknown = 0, kWifi = 1, kEthernet = 2, kOther = 3, kCellular = 4 };
// From an interface type text, case-insensitively: "wifi", "ethernet",
// "cellular"; "other", "vpn" and "bluetooth" are kOther; the rest kUnknown.
NetworkInterfaceType NewNetworkInterfaceType(std::string_view text);
// "", "wifi", "ethernet", "other", "cellular".
std::string_view NetworkInterfaceTypeText(NetworkInterfaceType t);

enum class NetworkState : std::int32_t {
  kUnknown = 0,
  kIdle = 1,
  kContentUpload = 2,
  kTopUpload = 3,
  kContentDownload = 4,
  kTopDownload = 5,
  kContent = 6,  // a content speed test runs
  kTop = 7,      // a peak speed test runs
};
// "idle", "content.upload", ...; unknown texts give kUnknown.
NetworkState ParseNetworkState(std::string_view text);

enum class LocationSource : std::int32_t { kNone = 0, kGeoIP = 1 };

struct DeviceDimensions {
  std::string VynID;
  std::string VynName;
  std::string DeviceName;
  std::string VynVersion;
  std::int32_t UtcOffset = 0;  // minutes east of UTC
  bool operator==(const DeviceDimensions&) const = default;
};

struct NetworkDimensions {
  NetworkInterfaceType NetworkType = NetworkInterfaceType::kUnknown;
  std::string NetworkName;
  std::string PrivateIP;
  std::string MeasureEndpoint;
  bool operator==(const NetworkDimensions&) const = default;
};

struct LocationDimensions {
  std::string CountryCode;
  std::string State;
  std::string City;
  std::string ISPName;
  std::string PublicIP;
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  datasets::LocationSource LocationSource = datasets::LocationSource::kNone;
  bool operator==(const LocationDimensions&) const = default;
};

struct UtilizationDimensions {
  datasets::NetworkState NetworkState = datasets::NetworkState::kUnknown;
  bool operator==(const UtilizationDimensions&) const = default;
};

struct ExtraDimensions {
  std::string BSSID;
  std::string MACAddress;
  std::string MeasureEndpointName;
  bool operator==(const ExtraDimensions&) const = default;
};

// The hardware facts the builder keeps for system telemetry records.
struct HardwareInfo {
  std::string DeviceModel;
  std::string CPUModel;
  std::uint64_t TotalMemoryBytes = 0;
  std::uint64_t DiskTotalBytes = 0;
  std::string NICDriver;
  std::string NICModelName;
  std::string NICModelID;
  bool operator==(const HardwareInfo&) const = default;
};

class Dimensions;
using DimensionsPtr = std::shared_ptr<const Dimensions>;

class Dimensions {
 public:
  DeviceDimensions Device;
  NetworkDimensions Network;
  LocationDimensions Location;
  UtilizationDimensions Utilization;
  ExtraDimensions Extra;

  Dimensions() = default;
  // Copies the five groups; the caches are not copied.
  Dimensions(const Dimensions& o);
  Dimensions& operator=(const Dimensions& o);

  // Lower-case hex MD5 of the network, extra, location and utilization
  // group hashes (device fields are not part of it).
  std::string_view Hash() const;
  // Hash of the network group alone (keys the speed cache and the summary).
  std::string_view NetworkHash() const;
  // Field-by-field equality of the five groups.
  bool Equal(const Dimensions& o) const;
  std::shared_ptr<Dimensions> Clone() const { return std::make_shared<Dimensions>(*this); }
  void CopyInto(Dimensions& dst) const { dst = *this; }
  // The masked copy (string mask on names, MAC and BSSID, IP mask on the
  // addresses, coordinates rounded to two decimals), made once.
  DimensionsPtr Anonymize() const;

  // A shared empty value (the snapshot of a builder that has seen nothing).
  static const DimensionsPtr& Empty();

 private:
  void ComputeHashes() const;

  mutable std::once_flag hash_once_;
  mutable std::array<char, 32> hash_{};
  mutable std::array<char, 32> network_hash_{};
  mutable std::once_flag anon_once_;
  mutable DimensionsPtr anon_;
};

// Lower-case hex MD5 of base followed by each part.
std::string combineDimensionsKey(std::string_view base, std::initializer_list<std::string_view> parts);
// Lower-case hex MD5 of the bytes.
std::string Md5Hex(std::string_view bytes);
// The four little-endian bytes of v, for hash inputs.
std::array<char, 4> LittleEndian32(std::int32_t v);

}  // namespace vyn::datasets
