// Sample records for tests and benchmarks: one fully filled record of each
// type with full dimensions.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sensor/vynstore/datasets/records.h"

namespace vyn::datasets::testing_records {

// The non-empty lines of a fixture file (records.jsonl holds one record a
// line).
inline std::vector<std::string> ReadLines(const std::string& path) {
  // A path that cannot be opened makes getline fail at once, so the result is empty rather than an
  // error.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The single instant, in Unix milliseconds, used for every sample timestamp and for the times
// derived from it.
inline constexpr std::int64_t kSampleMs = 1767225600000;  // 2026-01-01T00:00:00Z

inline std::shared_ptr<Dimensions> FullDimensions() {
  // A fresh Dimensions object is built on each call, so a test that edits it does not affect other
  // samples.
  auto d = std::make_shared<Dimensions>();
  d->Device = {"0190a6f0-7c2e-7a3b-9c1d-5e6f7a8b9c0d", "Kitchen Laptop", "kitchen-laptop", "1.4.2", 120};
  d->Network = {NetworkInterfaceType::kWifi, "HomeNet", "192.168.1.2", "https://127.0.0.1:7443"};
  d->Location = {"DE", "Berlin", "Berlin", "Example ISP", "203.0.113.7", 52.52, 13.405, LocationSource::kGeoIP};
  // Idle utilization means SpeedCache::Seed skips a sample speed record carrying these dimensions,
  // because it accepts only content-state records.
  d->Utilization = {NetworkState::kIdle};
  d->Extra = {"aa:bb:cc:dd:ee:01", "02:00:00:00:00:01", "local"};
  return d;
}

// Fills metadata with the sample time, the interval, the record's dataset type and the interned
// key for that type and interval, then finalizes the record with it. SampleRecord calls it last,
// after fields and dimensions are set.
inline void Stamp(Record& r, std::int64_t interval_ms) {
  RecordMetadata md;
  md.Timestamp = Time(std::chrono::milliseconds(kSampleMs));
  md.IntervalMs = interval_ms;
  md.Dataset = r.Type();
  md.DatasetKey = InternDatasetKey(DatasetKeyFor(r.Type(), std::chrono::milliseconds(interval_ms)));
  r.Finalize(&md);
}

// The default argument is evaluated on each call, so each sample gets its own dimensions unless
// the caller shares one.
inline MutableRecordPtr SampleRecord(DatasetType t, DimensionsPtr dims = FullDimensions()) {
  using std::chrono::milliseconds;
  const Time at{milliseconds(kSampleMs)};
  MutableRecordPtr out;
  // Types sampled per second keep 1000 ms. Speed, speed progress, web, nearby AP and vynit samples
  // set 0 below.
  std::int64_t interval = 1000;
  switch (t) {
    case DatasetType::kResponsiveness: {
      auto r = std::make_shared<ResponsivenessRecord>();
      r->Pingers = "dns|127.0.0.53|v4,icmp|127.0.0.1|v4";
      r->LagAvgUs = 12000;
      r->LagCount = 10;
      r->LatencyAvgUs = 25000;
      r->LatencyCount = 4;
      r->LatencyLostCount = 1;
      r->JitterAvgUs = 1500;
      r->PacketLossPct = 20;
      r->RouterLagAvgUs = 800;
      r->RouterLagCount = 5;
      r->RouterLatencyAvgUs = 1200;
      r->RouterLatencyCount = 5;
      r->RouterJitterAvgUs = 100;
      out = r;
      break;
    }
    case DatasetType::kReliability: {
      auto r = std::make_shared<ReliabilityRecord>();
      r->LaggyMs = 1000;
      r->MeasuredMs = 1000;
      r->LossMinimalMs = 1000;
      r->LossMeasuredMs = 1000;
      out = r;
      break;
    }
    case DatasetType::kScores: {
      auto r = std::make_shared<ScoresRecord>();
      // Matches kScoreVersion from scoring.h.
      r->ScoreVersion = "1.2.0";
      // These scores are fixed literals, not values derived by ComputeScores from the lag and
      // rates set below.
      r->VynScore = 84.25;
      r->ResponsivenessScore = 82.5;
      r->ReliabilityScore = 100;
      r->SpeedScore = 93.125;
      r->LagAvgUs = 20000.5;
      r->LagCount = 10;
      r->DownloadAvgKbps = 250000;
      r->UploadAvgKbps = 40000;
      r->SpeedAgeMs = 0;
      r->SpeedCount = 1;
      r->MeasuredMs = 1000;
      out = r;
      break;
    }
    case DatasetType::kDigest: {
      auto r = std::make_shared<DigestRecord>();
      r->VynScore = 84.25;
      r->ResponsivenessScore = 82.5;
      r->ReliabilityScore = 100;
      r->SpeedScore = 93.125;
      // Differs from the scores sample, which has a speed age of 0.
      r->SpeedAgeMs = 5000;
      r->MeasuredMs = 1000;
      r->LagCount = 10;
      r->LagAvgUs = 20000.5;
      r->LagUsVarianceSum = 1.5e-7;
      r->LatencyCount = 4;
      r->LatencyAvgUs = 25000;
      r->LatencyUsVarianceSum = 1200;
      r->LatencyUsSkewSum = -30.25;
      r->LatencyLostCount = 1;
      r->DownloadCount = 1;
      r->DownloadAvgKbps = 250000;
      r->UploadCount = 1;
      r->UploadAvgKbps = 40000;
      r->RSSICount = 1;
      r->RSSIAvgDbm = -55;
      out = r;
      break;
    }
    case DatasetType::kSpeed: {
      auto r = std::make_shared<SpeedRecord>();
      r->TestUUID = "0190a6f1-0000-7000-8000-000000000001";
      r->ServerPoP = "lab";
      r->SpeedTestServer = "https://127.0.0.1:9000";
      r->SpeedEngine = 0;
      r->DownloadKbps = 250000;
      r->DownloadCount = 1;
      r->DownloadStatus = 1;
      // The download window runs from 20 s to 10 s before the sample time, i.e. 10 s long.
      r->DownloadStartTime = at - milliseconds(20000);
      r->DownloadEndTime = at - milliseconds(10000);
      // 312,500,000 bytes over 10 s is 250,000,000 bits/s, which equals the 250000 kbps set as
      // DownloadKbps.
      r->DownloadBytes = 312500000;
      r->DownloadAttemptedBytes = 320000000;
      // Upload gets only a status and a start time, with no rate, so only the download rate is
      // present.
      r->UploadStatus = 2;
      r->UploadStartTime = at - milliseconds(9000);
      interval = 0;
      out = r;
      break;
    }
    case DatasetType::kSpeedProgress: {
      auto r = std::make_shared<SpeedProgressRecord>();
      // Progress fields are positional and follow the aggregate's declaration order.
      r->Progress = {"0190a6f1-0000-7000-8000-000000000001",
                     "content",
                     "running",
                     "download",
                     4,
                     1000000,
                     900000,
                     50000,
                     std::chrono::milliseconds(1500),
                     4800.5,
                     "https://127.0.0.1:9000",
                     1};
      interval = 0;
      out = r;
      break;
    }
    case DatasetType::kWebResponsiveness: {
      auto r = std::make_shared<WebRecord>();
      r->WebURL = "https://127.0.0.1:8443/ttfb?a=1&b=<2>";
      r->TTFBUs = 45000;
      r->DNSUs = 3000;
      r->DNSResolver = "127.0.0.53";
      r->DNSFailedResolvers = "127.0.0.53,::1,resolver.invalid";
      r->ServerPoP = "lab";
      r->SampleCount = 1;
      interval = 0;
      out = r;
      break;
    }
    case DatasetType::kWiFiLink: {
      auto r = std::make_shared<WiFiLinkRecord>();
      r->RSSIAvg = -55;
      r->RSSICount = 1;
      r->SNRAvg = 40;
      r->SNRCount = 1;
      r->NoiseAvg = -95;
      r->NoiseCount = 1;
      r->TxRateMbps = 866;
      r->TxRateCount = 1;
      r->RxRateMbps = 780;
      r->RxRateCount = 1;
      r->FrequencyMHz = 5180;
      r->ChannelWidth = "80MHz";
      r->ChannelNumber = 36;
      r->ChannelBand = "5GHz";
      r->SupportedWlanChannels = "1,6,11,36,40";
      r->MCS = 9;
      r->NSS = 2;
      r->PhyMode = "802.11ac";
      r->Security = "WPA2-Personal";
      out = r;
      break;
    }
    case DatasetType::kSystemTelemetry: {
      auto r = std::make_shared<SystemTelemetryRecord>();
      // Hardware fields are positional and follow the aggregate's declaration order.
      r->Hardware = {"ThinkPad X1", "Example CPU @ 2.60GHz", 17179869184, 512110190592,
                     "iwlwifi",     "Wireless-AC 9560",      "8086:9df0"};
      r->CPUAvgPct = 12.5;
      r->MemUsedAvgBytes = 8589934592;
      r->SwapUsedAvgBytes = 1048576;
      r->SwapAvgPct = 0.5;
      r->DiskUsedAvgBytes = 256055095296;
      r->VynCPUAvgPct = 0.75;
      r->VynMemAvgBytes = 52428800;
      r->VynDiskAvgBytes = 10485760;
      r->BatteryAvgPct = 87;
      r->SampleCount = 1;
      out = r;
      break;
    }
    case DatasetType::kNearbyAP: {
      auto r = std::make_shared<NearbyAPRecord>();
      // Two access points: the second has an empty SSID. Both last-seen times fall before the
      // sample time.
      r->NearbyAPs = {
          {"Neighbour-Net5", "aa:bb:cc:dd:ee:02", "802.11ax", 5500, 100, "160MHz", -71, at - milliseconds(1200)},
          {"", "aa:bb:cc:dd:ee:03", "802.11n", 2437, 6, "20MHz", -88, at - milliseconds(3400)},
      };
      interval = 0;
      out = r;
      break;
    }
    case DatasetType::kVynit: {
      auto r = std::make_shared<VynitRecord>();
      r->LatencyAvgUs = 2100;
      r->JitterAvgUs = 300;
      r->LagAvgUs = 1800;
      r->PacketLossPct = 25;
      r->Count = 3;
      r->PacketLossCount = 1;
      r->LagCount = 3;
      interval = 0;
      out = r;
      break;
    }
  }
  // Dimensions are attached before Stamp finalizes the record.
  out->SetDims(std::move(dims));
  Stamp(*out, interval);
  return out;
}

}  // namespace vyn::datasets::testing_records
