// One simulated day of a sensor for the store benchmarks: a VynStore on a
// scratch directory, fed every second for 24 hours of fake time with the
// measures of the default recipes (internet and first-hop responsiveness,
// WiFi link, system readings; a speed test every hour, a web test every
// 5 minutes). Built once per process.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "sensor/pkg/base/file.h"
#include "sensor/vynstore/filestore/file_store.h"
#include "sensor/vynstore/filestore/gzip.h"
#include "sensor/vynstore/store/vynstore.h"

namespace vyn::bench_store {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::int64_t kDayStartMs = 1718668800000;  // 2024-06-18T00:00:00Z

struct Day {
  fs::path dir;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<vynstore::VynStore> store;
  std::int64_t heap_before = 0;  // bytes in use after Start
  std::int64_t heap_after = 0;   // after the day
  std::int64_t buffered_records = 0;
  double build_seconds = 0;
};

inline std::int64_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
}

inline vynstore::VynStoreOptions DayOptions(const fs::path& dir, std::shared_ptr<FakeClock> clock) {
  vynstore::VynStoreOptions o;
  o.data_dir = dir;
  o.wifi_supported = true;
  o.nearby_ap_supported = false;
  o.clock = std::move(clock);
  // Archive at once: fake time runs far faster than the archiver's syncs.
  o.store_random = std::make_shared<FixedRandom>(std::vector{0.0});
  return o;
}

inline void Feed(vynstore::VynStore& s, std::int64_t second) {
  types::ResponsivenessMeasures m;
  m.RTT = 18000 + static_cast<std::uint32_t>(second % 7) * 900;
  m.RTTCount = 10;
  m.InterpacketArrival = 1200;
  m.Lag = 15000 + static_cast<std::uint32_t>(second % 13) * 700;
  m.LagCount = 10;
  m.LagStatus = "responsive";
  m.Pingers = {{"icmp", "127.0.0.1", 4}, {"https", "127.0.0.1:7443", 4}};
  (void)s.RecordInternetResponsiveness(m);
  m.RTT = 2000;
  m.Lag = 1500;
  m.Pingers = {{"icmp", "127.0.0.2", 4}};
  (void)s.RecordFirstHopResponsiveness(m);
  types::WiFiMeasures w;
  w.RSSI = -50 - static_cast<std::int32_t>(second % 9);
  w.SNR = 40;
  w.Noise = -92;
  w.TxMbps = 866;
  w.RxMbps = 780;
  w.FrequencyMHz = 5180;
  w.ChannelWidth = "80";
  w.ChannelNumber = 36;
  w.ChannelBand = "5GHz";
  w.PhyMode = "ac";
  w.Security = "wpa2";
  (void)s.RecordWiFiMeasures(w);
  types::SystemMeasures sys;
  sys.CPUPercent = 12.5;
  sys.MemoryUsedBytes = 6ULL << 30;
  sys.VynCPUPercent = 0.8;
  sys.VynMemoryBytes = 40ULL << 20;
  (void)s.RecordSystemMeasures(sys);
  if (second % 3600 == 10) {
    types::BandwidthMeasures b;
    b.TestUUID = "0190a6f0-7c2e-7a3b-9c1d-5e6f7a8b9c0d";
    b.DownloadKbps = 250000;
    b.UploadKbps = 40000;
    b.DownloadStatus = types::BandwidthStatus::kCompleted;
    b.UploadStatus = types::BandwidthStatus::kCompleted;
    b.SpeedTestServer = "https://127.0.0.1:7443";
    b.DownloadBytes = 120000000;
    b.UploadBytes = 30000000;
    (void)s.RecordContentBandwidth(b);
  }
  if (second % 300 == 20) {
    types::WebContentMeasures web;
    web.TTFB = 85000;
    web.DNS = 9000;
    web.URL = "https://127.0.0.1:7443/";
    web.DNSResolver = "127.0.0.53";
    (void)s.RecordWebContent(web);
  }
}

inline void WaitPushed(vynstore::VynStore& s) {
  while (s.Manager()->PushQueueLength() > 0) std::this_thread::yield();
}

inline Day BuildDay() {
  Day d;
  d.dir = fs::temp_directory_path() / ("vyn_store_bench_" + std::to_string(::getpid()));
  fs::remove_all(d.dir);
  fs::create_directories(d.dir);
  d.clock = std::make_shared<FakeClock>(WallTime(std::chrono::milliseconds(kDayStartMs - 200)));
  auto s = vynstore::NewVynStore(DayOptions(d.dir, d.clock));
  if (!s) {
    std::fprintf(stderr, "store: %s\n", s.error().Message().c_str());
    std::abort();
  }
  d.store = *s;
  (void)d.store->Start(Context::Background(d.clock));
  (void)d.store->SetDiscreteMap("network_interface",
                                {{"type", "wifi"},
                                 {"name", "HomeNet"},
                                 {"local_ip", "192.168.1.2"},
                                 {"mac_address", "02:00:00:00:00:01"},
                                 {"driver", "iwlwifi"}},
                                d.clock->Now());
  (void)d.store->SetDiscreteMap("geoip", {{"country_code", "DE"}, {"city", "Berlin"}, {"isp_name", "Example ISP"}},
                                d.clock->Now());
  d.heap_before = HeapInUse();
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t sec = 0; sec < 86400; ++sec) {
    Feed(*d.store, sec);
    d.clock->Advance(1s);
    WaitPushed(*d.store);
    // Fake time runs thousands of times faster than real time; let the
    // archiver (a few syncs per window) keep pace after window ends (once
    // the archive delay has passed in fake time).
    if (sec % 300 == 10) {
      if (auto* fs = dynamic_cast<vynstore::FileStore*>(&d.store->Data())) fs->WaitArchived(std::chrono::seconds(60));
    }
  }
  d.build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  d.heap_after = HeapInUse();
  for (const auto& ds : d.store->Manager()->Datasets()) {
    if (auto b = d.store->Manager()->RecordBuffer(ds->Key()))
      d.buffered_records += static_cast<std::int64_t>(b->All().size());
  }
  return d;
}

inline Day& SimulatedDay() {
  static Day d = BuildDay();
  // The scratch directory goes when the benchmark ends (before the store's
  // own static teardown, which only closes files).
  static const bool cleanup = std::atexit([] {
                                std::error_code ec;
                                fs::remove_all(SimulatedDay().dir, ec);
                              }) == 0;
  (void)cleanup;
  return d;
}

// Bytes on disk under the store, and the JSON they hold.
struct DiskUse {
  std::int64_t files = 0;
  std::int64_t json = 0;
};
inline DiskUse MeasureDisk(const fs::path& base) {
  DiskUse u;
  std::error_code ec;
  for (const auto& f : fs::recursive_directory_iterator(base, ec)) {
    if (!f.is_regular_file(ec)) continue;
    const auto size = static_cast<std::int64_t>(f.file_size(ec));
    if (ec) continue;
    u.files += size;
    const auto name = f.path().filename().string();
    if (name.ends_with(".jsonl.gz")) {
      std::string gz;
      if (auto r = ReadFile(f.path())) gz = std::move(*r);
      u.json += static_cast<std::int64_t>(vynstore::GzipDecompress(gz).value_or("").size());
    } else if (name.ends_with(".jsonl")) {
      u.json += size;
    }
  }
  return u;
}

}  // namespace vyn::bench_store
