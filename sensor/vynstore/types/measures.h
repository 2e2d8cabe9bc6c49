// The measures collectors hand to the store: the contract between the
// collectors and the dataset pipeline. Durations are microseconds and rates
// kilobits per second unless a field says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::types {

using Time = std::chrono::system_clock::time_point;

struct PingerInfo {
  std::string Protocol;
  std::string Address;
  int IPVersion = 0;  // 4 or 6
};

// One report of a pinger group.
struct ResponsivenessMeasures {
  std::uint32_t RTT = 0;  // average round-trip time of the successful probes
  std::uint32_t RTTCount = 0;
  std::uint32_t InterpacketArrival = 0;  // jitter
  std::uint32_t PacketLossCount = 0;
  std::uint32_t Lag = 0;
  std::uint32_t LagCount = 0;
  std::string LagStatus;  // "responsive", "laggy", "unresponsive" or empty
  std::vector<PingerInfo> Pingers;
};

enum class BandwidthStatus : std::uint32_t { kNotRun = 0, kCompleted = 1, kFailed = 2 };

// The speed engine number of a bandwidth tester ("vyn" 0, "iperf" 1,
// "wave" 2, "tr471" 3).
using SpeedEngine = std::int32_t;

// One finished speed test.
struct BandwidthMeasures {
  std::string TestUUID;
  std::optional<std::uint32_t> DownloadKbps;
  std::optional<std::uint32_t> UploadKbps;
  BandwidthStatus DownloadStatus = BandwidthStatus::kNotRun;
  BandwidthStatus UploadStatus = BandwidthStatus::kNotRun;
  std::string SpeedTestServer;
  std::optional<types::SpeedEngine> SpeedEngine;
  std::optional<Time> DownloadStartTime;
  std::optional<Time> DownloadEndTime;
  std::optional<Time> UploadStartTime;
  std::optional<Time> UploadEndTime;
  std::uint64_t DownloadBytes = 0;
  std::uint64_t DownloadAttemptedBytes = 0;
  std::uint64_t UploadBytes = 0;
  std::uint64_t UploadAttemptedBytes = 0;
  std::string ServerPoP;
};

// "started", "running", "failed", "complete".
using SpeedProgressPhase = std::string;

// Progress of a running speed test.
struct SpeedProgressMeasure {
  std::string TestUUID;
  std::string TestType;
  SpeedProgressPhase TestPhase;
  std::string Direction;
  std::int64_t Connections = 0;
  std::int64_t BytesAttempted = 0;
  std::int64_t BytesTransferred = 0;
  std::int64_t BytesIgnoredInSlowStart = 0;
  std::chrono::nanoseconds TestDuration{0};
  double Bandwidth = 0;
  std::string SpeedTestServer;
  std::optional<types::SpeedEngine> SpeedEngine;

  bool operator==(const SpeedProgressMeasure&) const = default;
};

// One WiFi link reading.
struct WiFiMeasures {
  std::int32_t RSSI = 0;  // dBm, 0 = not read
  std::optional<std::int32_t> SNR;
  std::optional<std::int32_t> Noise;
  std::uint32_t TxMbps = 0;  // 0 = not read
  std::uint32_t RxMbps = 0;
  std::uint32_t FrequencyMHz = 0;
  std::string ChannelWidth;
  std::uint32_t ChannelNumber = 0;
  std::string ChannelBand;
  std::string SupportedWlanChannels;
  std::optional<std::uint32_t> MCS;
  std::uint32_t NSS = 0;
  std::string PhyMode;
  std::string Security;
};

// One web time-to-first-byte test.
struct WebContentMeasures {
  std::uint32_t TTFB = 0;  // µs
  std::uint32_t DNS = 0;   // µs
  std::string URL;
  std::string DNSResolver;
  std::vector<std::string> DNSFailedResolvers;
  std::string ServerPoP;

  // At level "none" the resolver addresses are IP-masked.
  void AnonymizeAsNeeded(std::string_view level);
};

// One resource sample.
struct SystemMeasures {
  double CPUPercent = 0;
  std::uint64_t MemoryUsedBytes = 0;
  std::uint64_t SwapUsedBytes = 0;
  double SwapPercent = 0;
  std::uint64_t DiskUsedBytes = 0;
  double VynCPUPercent = 0;
  std::uint64_t VynMemoryBytes = 0;
  std::uint64_t VynDiskBytes = 0;
  std::optional<double> BatteryPercent;
};

// One access point of a scan.
struct NearbyAPMeasure {
  std::string SSID;
  std::string BSSID;
  std::string WifiStandard;
  std::uint32_t FrequencyMhz = 0;
  std::uint32_t ChannelNumber = 0;
  std::string ChannelWidth;
  std::int32_t RSSI = 0;
  Time LastSeen{};

  // Below level "full" the BSSID is masked; at "none" the SSID as well.
  void AnonymizeAsNeeded(std::string_view level);

  bool operator==(const NearbyAPMeasure&) const = default;
};

}  // namespace vyn::types
