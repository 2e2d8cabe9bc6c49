// VynStore: the sensor's single entry point to everything kept about
// measurements. It builds the dataset topology (datasets, aggregates,
// router, dimension builder, manager, file or memory store), takes the
// collectors' measures and discrete values, answers record queries,
// configures data pushes, and computes and submits the summary.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sensor/pkg/async/async.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/env.h"
#include "sensor/vynstore/datasets/aggregate.h"
#include "sensor/vynstore/datasets/datasets.h"
#include "sensor/vynstore/filestore/data_store.h"
#include "sensor/vynstore/manager/manager.h"
#include "sensor/vynstore/store/cloud.h"
#include "sensor/vynstore/store/summary.h"
#include "sensor/vynstore/types/discrete.h"
#include "shared/config/config_data.h"

namespace vyn::vynstore {

inline constexpr std::string_view kEngineFileStore = "filestore";
inline constexpr std::string_view kEngineEphemeral = "ephemeral";
inline constexpr Duration kSummaryEvery = std::chrono::seconds(30);

// The storage engine and spool flag the environment asks for:
// VYN_EPHEMERAL_MODE "1" keeps records in memory only, and then spooling
// unsent pushes to disk follows VYN_STORE_PUSH_FAILURES "1".
struct StoreMode {
  std::string engine;
  bool spool = true;
};
StoreMode StoreModeFromEnv(const Env& env);

// Creates and reconfigures data pushers (the push package plugs in here).
class PusherFactory {
 public:
  virtual ~PusherFactory() = default;
  // Adds the pusher under key for the push configuration, or reconfigures
  // the existing one. A time to live of zero means none.
  virtual Status UpdateOrAddPusher(datasets::Manager& manager, const std::string& key, const config::DataPush& push,
                                   Duration ttl) = 0;
};

struct VynStoreOptions {
  std::filesystem::path data_dir;
  bool spool_enabled = true;
  bool wifi_supported = false;
  bool nearby_ap_supported = false;
  std::string engine = std::string(kEngineFileStore);
  std::shared_ptr<VynCloudClient> cloud;   // none: no summary submission, no cloud push
  std::shared_ptr<Clock> clock;            // the system clock when null
  std::shared_ptr<Random> store_random;    // spreads archive work; the default source when null
  std::shared_ptr<PusherFactory> pushers;  // none: push configuration is only validated
  const Env* env = nullptr;                // the process environment when null
  // Back-off of the summary submission (first delay; factor 2; 20 s cap).
  Duration submit_initial_delay = std::chrono::seconds(1);
};

class VynStore {
 public:
  ~VynStore();

  Status Start(const Context& ctx);
  Status Stop();

  // Measures from the collectors (never fail).
  Status RecordInternetResponsiveness(const types::ResponsivenessMeasures& m);
  Status RecordFirstHopResponsiveness(const types::ResponsivenessMeasures& m);
  Status RecordVynitResponsiveness(std::string_view endpoint, const types::ResponsivenessMeasures* m);
  Status RecordContentBandwidth(const types::BandwidthMeasures& m);
  Status RecordPeakBandwidth(const types::BandwidthMeasures& m);
  Status RecordBandwidthProgress(const types::SpeedProgressMeasure& m);
  Status RecordWiFiMeasures(const types::WiFiMeasures& m);
  Status RecordWebContent(types::WebContentMeasures m);
  Status RecordSystemMeasures(const types::SystemMeasures& m);
  Status RecordNearbyAPs(std::vector<types::NearbyAPMeasure> aps);

  // Discrete values.
  Status SetDiscrete(std::string_view key, types::Comparable value, Time t);
  Status SetDiscreteString(std::string_view key, std::string v, Time t);
  Status SetDiscreteInt(std::string_view key, std::int64_t v, Time t);
  Status SetDiscreteFloat(std::string_view key, double v, Time t);
  Status SetDiscreteMap(std::string_view key, types::Json v, Time t);
  Status SetDiscreteFromExternal(std::string_view key, std::string_view json);
  Result<std::vector<types::DiscreteValue>> Discrete(const std::vector<std::string>& keys) const;
  Result<std::string> DiscreteAsJSON(const std::vector<std::string>& keys) const;
  void ClearDiscrete();
  std::string IdentifiableLevel() const;
  void SetIdentifiableLevel(std::string level);
  bool IsNetworkInterfaceConnected() const;

  // Records.
  Result<std::vector<datasets::RecordPtr>> RecordsCreatedAfter(std::string_view key, Time t) const;
  Result<std::vector<datasets::RecordPtr>> RecordsSince(std::string_view key, Time t) const;
  Result<std::vector<datasets::RecordPtr>> LastRecords(std::string_view key, std::size_t buckets) const;
  Result<ByteSourcePtr> StreamRecords(std::string_view key, Time start, Time end, FormatType type,
                                      bool compressed) const;
  std::shared_ptr<vynstore::Catalog> Catalog() const { return data_->Catalog(); }
  std::size_t BufferCapacity(std::string_view key) const;
  Result<std::map<std::string, std::int64_t>> GetDatabaseSizesKB() const {
    return std::map<std::string, std::int64_t>{};
  }

  // Pushes.
  Status ConfigureDatasets(const config::Datasets& cfg);
  Status AddTempDatasetPush(const config::DataPush& push, Duration ttl);
  void RemoveTempDatasetPush(const std::string& url);
  void PauseNetworkDependencies();
  void ResumeNetworkDependencies();
  void SetOnLocalAPIConfig(std::function<void(int port)> cb);

  Result<VynSummary> GetVynSummary();

  // For the API and tests.
  const std::shared_ptr<datasets::Manager>& Manager() const { return manager_; }
  const std::shared_ptr<datasets::DimensionBuilder>& Builder() const { return builder_; }
  DataStore& Data() const { return *data_; }
  SummaryBuilder& Summaries() { return summary_; }
  // The latest summary submission (null before the first).
  std::shared_ptr<async::Backoff> Submission() {
    std::lock_guard l(summary_mu_);
    return submission_;
  }

 private:
  friend Result<std::shared_ptr<VynStore>> NewVynStore(VynStoreOptions opts);
  explicit VynStore(VynStoreOptions opts);

  Status Build();
  void StartSummaryTask();
  void StopSummaryTask();
  void SummaryTick();
  void ArmSummary();

  VynStoreOptions opts_;
  std::shared_ptr<Clock> clock_;
  const Env& env_;
  std::shared_ptr<datasets::DimensionBuilder> builder_;
  std::unique_ptr<types::DiscreteRegistry> discretes_;
  std::shared_ptr<DataStore> data_;
  std::shared_ptr<datasets::MeasureRouter> router_;
  std::shared_ptr<datasets::Manager> manager_;
  std::unique_ptr<CloudSaver> cloud_saver_;
  std::filesystem::path spool_dir_;
  SummaryBuilder summary_;

  mutable std::shared_mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  bool registered_ = false;
  std::optional<Context> run_ctx_;
  CancelFunc cancel_;
  std::function<void(int)> on_local_api_;

  std::mutex summary_mu_;
  bool summary_running_ = false;
  Timer summary_timer_;
  std::optional<Context> summary_ctx_;
  CancelFunc summary_cancel_;
  std::shared_ptr<async::Backoff> submission_;
};

// Builds the store: removes a legacy "vynstore.db", opens the data store at
// <data dir>/vynstore/<engine>, builds the topology and sets retention.
Result<std::shared_ptr<VynStore>> NewVynStore(VynStoreOptions opts);
Result<std::shared_ptr<VynStore>> NewVynStore(const std::filesystem::path& data_dir, bool spool_enabled,
                                              bool wifi_supported, bool nearby_ap_supported, std::string engine,
                                              std::shared_ptr<VynCloudClient> cloud);

}  // namespace vyn::vynstore
