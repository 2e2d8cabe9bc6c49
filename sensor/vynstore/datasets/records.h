// The eleven record types. Field comments give the JSON keys; see
// records.cpp for the order and the omission rule of each field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sensor/vynstore/datasets/record.h"

namespace vyn::datasets {

// CRTP helper: Clone and Anonymize for types without extra personal fields.
template <class Derived, DatasetType kType>
class RecordOf : public Record {
 public:
  // kDatasetType exposes the template argument as a compile-time constant. Code that holds only
  // the derived type can name its dataset without building an instance.
  static constexpr DatasetType kDatasetType = kType;
  // Every record, even a default-constructed one, carries its dataset type in its metadata before
  // any field is set. NewRecord and decoding therefore never need to stamp it separately.
  RecordOf() { meta_.Dataset = kType; }

  // The static_cast makes make_shared copy-construct the full Derived, so the derived fields are
  // copied and not just Record's. The copied dims_ reference is then replaced with dims_->Clone(),
  // so the copy does not point at the receiver's dimensions object. A null dims_ stays null.
  MutableRecordPtr Clone() const override {
    auto r = std::make_shared<Derived>(static_cast<const Derived&>(*this));
    if (dims_) r->dims_ = dims_->Clone();
    return r;
  }
  // Every change is applied to the new copy r, so the receiver is left untouched. The dimensions
  // are swapped for dims_->Anonymize(), and AnonymizeOwnFields then masks the record's own fields.
  // Because r has static type Derived, the call picks Derived's own AnonymizeOwnFields when it
  // declares one. Otherwise it falls back to the empty one below; no virtual dispatch is involved.
  MutableRecordPtr Anonymize() const override {
    auto r = std::make_shared<Derived>(static_cast<const Derived&>(*this));
    if (dims_) r->dims_ = dims_->Anonymize();
    r->AnonymizeOwnFields();
    return r;
  }
  // Writes only this record type's own fields into w. The declaration has no body in this header,
  // so each instantiation must get its definition from the explicit instantiations declared at the
  // end.
  void EncodeFields(JsonWriter& w) const override;

 protected:
  // The default does nothing. WebRecord and NearbyAPRecord hide it with their own version, which
  // Anonymize reaches through the Derived pointer.
  void AnonymizeOwnFields() {}
};

class ResponsivenessRecord : public RecordOf<ResponsivenessRecord, DatasetType::kResponsiveness> {
 public:
  // SharedText is used here instead of std::string, unlike every other text field in this header.
  SharedText Pingers;                        // "pingers"
  std::uint32_t LagAvgUs = 0;                // "lag_avg_us"
  std::uint32_t LagCount = 0;                // "lag_count"
  std::uint32_t LatencyAvgUs = 0;            // "latency_avg_us"
  std::uint32_t LatencyCount = 0;            // "latency_count"
  std::uint32_t LatencyLostCount = 0;        // "latency_lost_count"
  std::uint32_t JitterAvgUs = 0;             // "jitter_avg_us"
  std::uint32_t RouterLagAvgUs = 0;          // "router_lag_avg_us"
  std::uint32_t RouterLagCount = 0;          // "router_lag_count"
  std::uint32_t RouterLatencyAvgUs = 0;      // "router_latency_avg_us"
  std::uint32_t RouterLatencyCount = 0;      // "router_latency_count"
  std::uint32_t RouterLatencyLostCount = 0;  // "router_latency_lost_count"
  std::uint32_t RouterJitterAvgUs = 0;       // "router_jitter_avg_us"
  // The loss percentages are doubles, while every other value in this record is a 32-bit unsigned
  // count or average.
  double PacketLossPct = 0;                  // "packet_loss_pct"
  double RouterPacketLossPct = 0;            // "router_packet_loss_pct"

  // A record counts as complete once any latency sample, lost probe or lag sample was counted. A
  // record with only router counts set, for example RouterLatencyCount = 5 with the rest zero, is
  // not complete.
  bool IsComplete() const override { return LatencyCount > 0 || LatencyLostCount > 0 || LagCount > 0; }
};

class ReliabilityRecord : public RecordOf<ReliabilityRecord, DatasetType::kReliability> {
 public:
  std::uint32_t UnresponsiveMs = 0;  // "unresponsive_ms"
  std::uint32_t LaggyMs = 0;         // "laggy_ms"
  std::uint32_t MeasuredMs = 0;      // "measured_ms"
  std::uint32_t LossMeasuredMs = 0;  // "loss_measured_ms"
  std::uint32_t LossMinimalMs = 0;   // "loss_minimal_ms"
  std::uint32_t LossHighMs = 0;      // "loss_high_ms"

  // Only MeasuredMs decides completeness. UnresponsiveMs or loss durations alone, with MeasuredMs
  // = 0, leave the record incomplete.
  bool IsComplete() const override { return MeasuredMs > 0; }
};

class ScoresRecord : public RecordOf<ScoresRecord, DatasetType::kScores> {
 public:
  std::string ScoreVersion;                   // "score_version"
  double VynScore = 0;                        // "vyn_score"
  // std::optional keeps an absent score apart from a score of 0. The decode test shows that a JSON
  // null leaves these unset.
  std::optional<double> ResponsivenessScore;  // "responsiveness_score"
  std::optional<double> ReliabilityScore;     // "reliability_score"
  std::optional<double> SpeedScore;           // "speed_score"
  double LagAvgUs = 0;                        // "lag_avg_us"
  std::uint32_t LagCount = 0;                 // "lag_count"
  std::uint32_t DownloadAvgKbps = 0;          // "download_avg_kbps"
  std::uint32_t UploadAvgKbps = 0;            // "upload_avg_kbps"
  std::optional<std::uint64_t> SpeedAgeMs;    // "speed_age_ms"
  std::uint32_t SpeedCount = 0;               // "speed_count"
  std::uint32_t UnresponsiveMs = 0;           // "unresponsive_ms"
  std::uint32_t MeasuredMs = 0;               // "measured_ms"

  // SpeedCount is not checked. A record with SpeedCount = 2 but zero lag count and zero averages
  // is therefore incomplete.
  bool IsComplete() const override { return LagCount > 0 || DownloadAvgKbps > 0 || UploadAvgKbps > 0; }
};

// Each metric is held as a count, an average, a variance sum and a skew sum. The counts here are
// 64-bit, where ScoresRecord uses 32-bit. There is no IsComplete override in this class.
class DigestRecord : public RecordOf<DigestRecord, DatasetType::kDigest> {
 public:
  double VynScore = 0;                        // "vyn_score"
  std::optional<double> ResponsivenessScore;  // "responsiveness_score"
  std::optional<double> ReliabilityScore;     // "reliability_score"
  std::optional<double> SpeedScore;           // "speed_score"
  std::optional<std::uint64_t> SpeedAgeMs;    // "speed_age_ms"
  std::uint32_t UnresponsiveMs = 0;           // "unresponsive_ms"
  std::uint32_t MeasuredMs = 0;               // "measured_ms"
  std::uint64_t LagCount = 0;                 // "lag_count"
  double LagAvgUs = 0;                        // "lag_avg_us"
  double LagUsVarianceSum = 0;                // "lag_us_variance_sum"
  double LagUsSkewSum = 0;                    // "lag_us_skew_sum"
  std::uint64_t LatencyCount = 0;             // "latency_count"
  double LatencyAvgUs = 0;                    // "latency_avg_us"
  double LatencyUsVarianceSum = 0;            // "latency_us_variance_sum"
  double LatencyUsSkewSum = 0;                // "latency_us_skew_sum"
  std::uint32_t LatencyLostCount = 0;         // "latency_lost_count"
  std::uint64_t DownloadCount = 0;            // "download_count"
  double DownloadAvgKbps = 0;                 // "download_avg_kbps"
  double DownloadKbpsVarianceSum = 0;         // "download_kbps_variance_sum"
  double DownloadKbpsSkewSum = 0;             // "download_kbps_skew_sum"
  std::uint64_t UploadCount = 0;              // "upload_count"
  double UploadAvgKbps = 0;                   // "upload_avg_kbps"
  double UploadKbpsVarianceSum = 0;           // "upload_kbps_variance_sum"
  double UploadKbpsSkewSum = 0;               // "upload_kbps_skew_sum"
  std::uint64_t RSSICount = 0;                // "rssi_count"
  double RSSIAvgDbm = 0;                      // "rssi_avg_dbm"
  double RSSIDbmVarianceSum = 0;              // "rssi_dbm_variance_sum"
  double RSSIDbmSkewSum = 0;                  // "rssi_dbm_skew_sum"
};

class SpeedRecord : public RecordOf<SpeedRecord, DatasetType::kSpeed> {
 public:
  std::string TestUUID;                           // "test_uuid"
  std::string ServerPoP;                          // "server_pop"
  std::string SpeedTestServer;                    // "speed_test_server"
  // Optional, so "no engine" differs from engine value 0. The dimensions test expects the two to
  // give different DimensionsKey results.
  std::optional<types::SpeedEngine> SpeedEngine;  // "speed_test_engine"
  // The rates are optional, while the counts and byte totals default to 0. An unset rate is
  // therefore distinguishable from a measured 0 kbps.
  std::optional<std::uint32_t> DownloadKbps;      // "download_kbps"
  std::uint32_t DownloadCount = 0;                // "download_count"
  std::uint32_t DownloadStatus = 0;               // "download_status"
  std::optional<Time> DownloadStartTime;          // "download_start_time"
  std::optional<Time> DownloadEndTime;            // "download_end_time"
  std::uint64_t DownloadBytes = 0;                // "download_bytes"
  std::uint64_t DownloadAttemptedBytes = 0;       // "download_attempted_bytes"
  std::optional<std::uint32_t> UploadKbps;        // "upload_kbps"
  std::uint32_t UploadCount = 0;                  // "upload_count"
  std::uint32_t UploadStatus = 0;                 // "upload_status"
  std::optional<Time> UploadStartTime;            // "upload_start_time"
  std::optional<Time> UploadEndTime;              // "upload_end_time"
  std::uint64_t UploadBytes = 0;                  // "upload_bytes"
  std::uint64_t UploadAttemptedBytes = 0;         // "upload_attempted_bytes"

  // Per the dimensions test, the key combines the dimension hash with SpeedTestServer and, when
  // set, the engine. The engine is appended as four little-endian bytes.
  std::string DimensionsKey() const override;
  // Complete if either direction counted at least one measurement.
  bool IsComplete() const override { return DownloadCount > 0 || UploadCount > 0; }
};

class SpeedProgressRecord : public RecordOf<SpeedProgressRecord, DatasetType::kSpeedProgress> {
 public:
  types::SpeedProgressMeasure Progress;  // inline

  // Has its own dimensions key but no IsComplete override.
  std::string DimensionsKey() const override;
};

class WebRecord : public RecordOf<WebRecord, DatasetType::kWebResponsiveness> {
 public:
  // Per the dimensions test, WebURL is the only part DimensionsKey adds to the dimension hash.
  std::string WebURL;              // "web_url"
  std::uint32_t TTFBUs = 0;        // "ttfb_us"
  std::uint32_t DNSUs = 0;         // "dns_us"
  std::string DNSResolver;         // "dns_resolver"
  std::string DNSFailedResolvers;  // "dns_failed_resolvers", comma-separated
  std::string ServerPoP;           // "server_pop"
  std::uint32_t SampleCount = 0;   // "sample_count"

  std::string DimensionsKey() const override;
  // Only SampleCount decides completeness; timings alone do not.
  bool IsComplete() const override { return SampleCount > 0; }

 protected:
  // AnonymizeOwnFields is a protected member of the derived class. RecordOf::Anonymize calls it
  // through a Derived pointer, so base-class access is not enough and friendship is required.
  friend class RecordOf<WebRecord, DatasetType::kWebResponsiveness>;
  void AnonymizeOwnFields();
};

class WiFiLinkRecord : public RecordOf<WiFiLinkRecord, DatasetType::kWiFiLink> {
 public:
  // The averages are signed, unlike the rate and count fields, so they can hold negative values.
  std::int32_t RSSIAvg = 0;           // "rssi_avg"
  std::uint32_t RSSICount = 0;        // "rssi_count"
  std::int32_t SNRAvg = 0;            // "snr_avg"
  std::uint32_t SNRCount = 0;         // "snr_count"
  std::int32_t NoiseAvg = 0;          // "noise_avg"
  std::uint32_t NoiseCount = 0;       // "noise_count"
  std::uint32_t TxRateMbps = 0;       // "tx_rate_mbps"
  std::uint32_t TxRateCount = 0;      // "tx_rate_count"
  std::uint32_t RxRateMbps = 0;       // "rx_rate_mbps"
  std::uint32_t RxRateCount = 0;      // "rx_rate_count"
  std::uint32_t FrequencyMHz = 0;     // "frequency_mhz"
  std::string ChannelWidth;           // "channel_width"
  std::uint32_t ChannelNumber = 0;    // "channel_number"
  std::string ChannelBand;            // "channel_band"
  std::string SupportedWlanChannels;  // "supported_wlan_channels"
  // Optional, so a missing MCS index differs from index 0.
  std::optional<std::uint32_t> MCS;   // "mcs"
  std::uint32_t NSS = 0;              // "nss"
  std::string PhyMode;                // "phy_mode"
  std::string Security;               // "security"

  // Any one of the five sample counts makes the record complete. Frequency, channel, PHY and
  // security values alone never do.
  bool IsComplete() const override {
    return RSSICount > 0 || SNRCount > 0 || NoiseCount > 0 || TxRateCount > 0 || RxRateCount > 0;
  }
};

class SystemTelemetryRecord : public RecordOf<SystemTelemetryRecord, DatasetType::kSystemTelemetry> {
 public:
  HardwareInfo Hardware;                // inline
  double CPUAvgPct = 0;                 // "cpu_avg_pct"
  std::uint64_t MemUsedAvgBytes = 0;    // "mem_used_avg_bytes"
  std::uint64_t SwapUsedAvgBytes = 0;   // "swap_used_avg_bytes"
  double SwapAvgPct = 0;                // "swap_avg_pct"
  std::uint64_t DiskUsedAvgBytes = 0;   // "disk_used_avg_bytes"
  double VynCPUAvgPct = 0;              // "vyn_cpu_avg_pct"
  std::uint64_t VynMemAvgBytes = 0;     // "vyn_mem_avg_bytes"
  std::uint64_t VynDiskAvgBytes = 0;    // "vyn_disk_avg_bytes"
  // Optional, so a missing battery reading stays apart from 0%.
  std::optional<double> BatteryAvgPct;  // "battery_avg_pct"
  std::uint32_t SampleCount = 0;        // "sample_count"

  bool IsComplete() const override { return SampleCount > 0; }
};

class NearbyAPRecord : public RecordOf<NearbyAPRecord, DatasetType::kNearbyAP> {
 public:
  // Anonymize masks each entry's SSID and BSSID. The test expects "Neighbour-Net5" to become
  // "Ne****t5", keeping the first two and last two characters.
  std::vector<types::NearbyAPMeasure> NearbyAPs;  // "nearby_aps"

 protected:
  // Same reason as in WebRecord: Anonymize calls this protected member through a NearbyAPRecord
  // pointer.
  friend class RecordOf<NearbyAPRecord, DatasetType::kNearbyAP>;
  void AnonymizeOwnFields();
};

class VynitRecord : public RecordOf<VynitRecord, DatasetType::kVynit> {
 public:
  std::uint32_t LatencyAvgUs = 0;     // "latency_avg_us"
  std::uint32_t JitterAvgUs = 0;      // "jitter_avg_us"
  std::uint32_t LagAvgUs = 0;         // "lag_avg_us"
  double PacketLossPct = 0;           // "packet_loss_pct"
  std::uint32_t Count = 0;            // "count"
  std::uint32_t PacketLossCount = 0;  // "packet_loss_count"
  // Read only by IsComplete below. It takes no part in encoding.
  std::uint32_t LagCount = 0;         // not serialized

  bool IsComplete() const override { return Count > 0 || PacketLossCount > 0 || LagCount > 0; }
};

// Instantiated once, with the field tables, in records.cpp.
extern template class RecordOf<ResponsivenessRecord, DatasetType::kResponsiveness>;
// Together with the declaration above, these stop each including file from instantiating
// RecordOf's members itself. That matters because EncodeFields has no body in this header.
extern template class RecordOf<ReliabilityRecord, DatasetType::kReliability>;
extern template class RecordOf<ScoresRecord, DatasetType::kScores>;
extern template class RecordOf<DigestRecord, DatasetType::kDigest>;
extern template class RecordOf<SpeedRecord, DatasetType::kSpeed>;
extern template class RecordOf<SpeedProgressRecord, DatasetType::kSpeedProgress>;
extern template class RecordOf<WebRecord, DatasetType::kWebResponsiveness>;
extern template class RecordOf<WiFiLinkRecord, DatasetType::kWiFiLink>;
extern template class RecordOf<SystemTelemetryRecord, DatasetType::kSystemTelemetry>;
extern template class RecordOf<NearbyAPRecord, DatasetType::kNearbyAP>;
extern template class RecordOf<VynitRecord, DatasetType::kVynit>;

}  // namespace vyn::datasets
