// The base datasets: each takes one kind of measure and publishes records,
// either on every wall-clock second (accumulating meanwhile) or at once per
// measurement.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensor/vynstore/datasets/pipeline.h"
#include "sensor/vynstore/datasets/records.h"
#include "sensor/vynstore/datasets/speed_cache.h"

namespace vyn::datasets {

inline constexpr Duration kOneSecond = std::chrono::seconds(1);

// "proto|address|vN" per pinger, sorted and joined with ",".
std::string PingerText(const std::vector<types::PingerInfo>& pingers);
// The sorted union of two pinger texts (entries trimmed, duplicates
// removed).
std::string MergePingerTexts(std::string_view a, std::string_view b);

// Internet and first-hop responsiveness, 1 s.
class Responsiveness : public TickingDataset, public ResponsivenessRecorder {
 public:
  explicit Responsiveness(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock = nullptr);
  void RecordFirstHopResponsiveness(const types::ResponsivenessMeasures& m) override;
  void RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) override;
  void Flush(Time boundary) override;

 private:
  struct Path {
    WeightedAvg<std::uint32_t> lag, latency, jitter;
    std::uint32_t lost = 0;
  };
  struct Acc {
    DimensionsPtr dims;
    std::string pingers;
    Path internet, router;
  };
  void Add(Path& p, const types::ResponsivenessMeasures& m);
  Acc acc_;
  SharedText last_pingers_;  // used by Flush only
};

// Time spent per lag and loss status, 1 s; reads the statuses from the
// builder.
class Reliability : public TickingDataset {
 public:
  explicit Reliability(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock = nullptr);
  void Flush(Time boundary) override;
};

// Per-second scores.
class Scores : public TickingDataset, public ResponsivenessRecorder, public BandwidthRecorder {
 public:
  explicit Scores(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock = nullptr);
  void RecordFirstHopResponsiveness(const types::ResponsivenessMeasures&) override {}
  void RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) override;
  void RecordContentBandwidth(const types::BandwidthMeasures& m) override;
  void RecordPeakBandwidth(const types::BandwidthMeasures&) override {}
  void Seed(std::span<const RecordPtr> records) override { cache_.Seed(records); }
  void Flush(Time boundary) override;
  const SpeedCache& Cache() const { return cache_; }

 private:
  struct Acc {
    DimensionsPtr dims;
    WeightedAvg<double> lag;
    std::uint32_t unresponsive_ms = 0;
    std::uint32_t measured_ms = 0;
  };
  Acc acc_;
  SpeedCache cache_;
};

// Per-second statistics digest (the summary's source).
class DigestDataset : public TickingDataset,
                      public ResponsivenessRecorder,
                      public BandwidthRecorder,
                      public WiFiRecorder {
 public:
  explicit DigestDataset(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock = nullptr);
  void RecordFirstHopResponsiveness(const types::ResponsivenessMeasures&) override {}
  void RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) override;
  void RecordContentBandwidth(const types::BandwidthMeasures& m) override;
  void RecordPeakBandwidth(const types::BandwidthMeasures&) override {}
  void RecordWiFiMeasures(const types::WiFiMeasures& m) override;
  void Seed(std::span<const RecordPtr> records) override { cache_.Seed(records); }
  void Flush(Time boundary) override;
  const SpeedCache& Cache() const { return cache_; }

 private:
  struct Acc {
    DimensionsPtr dims;
    WeightedAvg<double> lag, latency, download, upload, rssi;
    std::uint32_t lost = 0;
    std::uint32_t unresponsive_ms = 0;
    std::uint32_t measured_ms = 0;
  };
  Acc acc_;
  SpeedCache cache_;
};

// One record per speed test.
class Speed : public BaseDataset, public BandwidthRecorder {
 public:
  explicit Speed(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock = nullptr);
  void RecordContentBandwidth(const types::BandwidthMeasures& m) override { RecordSpeed(m, NetworkState::kContent); }
  void RecordPeakBandwidth(const types::BandwidthMeasures& m) override { RecordSpeed(m, NetworkState::kTop); }

 private:
  void RecordSpeed(const types::BandwidthMeasures& m, NetworkState state);
};

// One record per speed test progress report (not persisted).
class SpeedProgress : public BaseDataset, public BandwidthProgressRecorder {
 public:
  explicit SpeedProgress(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock = nullptr);
  void RecordBandwidthProgress(const types::SpeedProgressMeasure& m) override;
};

// One record per web time-to-first-byte test.
class Web : public BaseDataset, public WebRecorder {
 public:
  explicit Web(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock = nullptr);
  void RecordWebContent(const types::WebContentMeasures& m) override;
};

// WiFi link readings, 1 s.
class WiFiLink : public TickingDataset, public WiFiRecorder {
 public:
  explicit WiFiLink(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock = nullptr);
  void RecordWiFiMeasures(const types::WiFiMeasures& m) override;
  void Flush(Time boundary) override;

 private:
  struct Acc {
    DimensionsPtr dims;
    WeightedAvg<std::int32_t> rssi, snr, noise;
    WeightedAvg<std::uint32_t> tx, rx;
    std::optional<types::WiFiMeasures> last;
  };
  Acc acc_;
};

// System resource use, 1 s (not persisted).
class SystemTelemetry : public TickingDataset, public SystemTelemetryRecorder {
 public:
  explicit SystemTelemetry(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock = nullptr);
  void RecordSystemMeasures(const types::SystemMeasures& m) override;
  void Flush(Time boundary) override;

 private:
  struct Acc {
    DimensionsPtr dims;
    WeightedAvg<double> cpu, swap_pct, vyn_cpu, battery;
    WeightedAvg<std::uint64_t> mem, swap, disk, vyn_mem, vyn_disk;
    std::uint32_t samples = 0;
  };
  Acc acc_;
};

// One record per nearby access point scan (not persisted).
class NearbyAP : public BaseDataset, public NearbyAPRecorder {
 public:
  explicit NearbyAP(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock = nullptr);
  void RecordNearbyAPs(const std::vector<types::NearbyAPMeasure>& aps) override;
};

// One record per measured local-network device (not persisted).
class Vynit : public BaseDataset, public VynitRecorder {
 public:
  explicit Vynit(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock = nullptr);
  void RecordVynitResponsiveness(std::string_view endpoint, const types::ResponsivenessMeasures* m) override;
};

}  // namespace vyn::datasets
