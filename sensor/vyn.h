// Vyn: the sensor object.
//
// It owns the event bus, the scheduler, the collector registry, one monitor
// per recipe, the store, and it holds the platform layer, service discovery,
// the log buffers and the cloud client. Start brings them up in order (store
// first, then the power and bus listeners, then the recipes); Stop and
// SetViewOnly take them down again and wait (with a bound) for every task
// before the store closes. Pause and Resume suspend measuring on request, on
// cloud command and on sleep/wake.
//
// States: constructed -> running -> stopped | view-only. Start works once
// (a failed Start is rolled back and leaves the sensor stopped); Stop and
// SetViewOnly are idempotent; Pause and Resume do nothing outside running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sensor/bandwidth_event.h"
#include "sensor/collector_registry.h"
#include "sensor/discovery.h"
#include "sensor/events/event.h"
#include "sensor/monitor.h"
#include "sensor/pkg/async/async.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/env.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/task.h"
#include "sensor/pkg/container/container.h"
#include "sensor/pkg/hardware/hardware.h"
#include "sensor/pkg/logging/flushing_buffer.h"
#include "sensor/pkg/logging/rolling_buffer.h"
#include "sensor/pkg/scheduler/scheduler.h"
#include "sensor/vyncloud/client.h"
#include "sensor/vynstore/store/vynstore.h"
#include "shared/config/config.h"

namespace vyn::sensor {

// "vyn refresh in progress": a synchronous refresh found another running.
const Error& ErrVynRefreshInProgress();
// "override unchanged": an override update that changed nothing.
const Error& ErrOverrideUnchanged();
// "already started".
const Error& ErrAlreadyStarted();

// Applies override documents to the configuration (the override records
// plug in here). Both return ErrOverrideUnchanged() when nothing changed.
class OverrideUpdater {
 public:
  virtual ~OverrideUpdater() = default;
  // The cloud's document, or none when the cloud has removed its overrides.
  virtual Status UpdateRemoteOverrides(config::Config& cfg, const std::optional<nlohmann::json>& doc) = 0;
  virtual Status UpdateLocalOverrides(config::Config& cfg, std::string_view raw_json, bool replace) = 0;
};

struct VynOptions {
  std::shared_ptr<vyncloud::Client> cloud;  // the no-op client when null
  std::uint16_t sensor_port = 0;
  std::shared_ptr<hardware::Hardware> hal;      // the Linux platform layer when null
  std::shared_ptr<ServiceDiscovery> discovery;  // NoopDiscovery when null
  std::shared_ptr<OverrideUpdater> overrides;   // none: override updates fail
  std::shared_ptr<Clock> clock;                 // the system clock when null
  const Env* env = nullptr;                     // the process environment when null
  // The store's directory; config::GetDataDir() when empty.
  std::filesystem::path data_dir;
  // Extra collector factories by registry name (they win over the table's).
  std::map<std::string, CollectorMake> collectors;
  // Fills CollectorDeps fields beyond the store, cloud and clock.
  std::function<void(CollectorDeps&)> collector_deps;
  // Installs the loggers at start (remote buffer, rolling buffer, logging
  // section). Null: logging::ConfigureLoggers with the configuration
  // directory; tests pass a no-op to keep their capture.
  std::function<Status(std::shared_ptr<logging::Writer> remote, std::shared_ptr<logging::Writer> rolling,
                       const config::Logging& logging)>
      configure_loggers;
  // How long Stop waits for collectors and tasks before going on.
  std::chrono::milliseconds join_timeout{5000};
  // Monitors' stop timeout.
  std::chrono::milliseconds monitor_stop_timeout = Monitor::kDefaultStopTimeout;
  // Retry timings (tests shorten them).
  Duration token_initial_delay = std::chrono::seconds(5);
  Duration token_max_delay = std::chrono::seconds(300);
  Duration refresh_initial_delay = std::chrono::seconds(15);
  Duration refresh_max_delay = std::chrono::seconds(120);
  Duration sync_every = std::chrono::hours(6);
  Duration endpoint_refresh_delay = std::chrono::seconds(1);
  // Store options beyond what the sensor sets (pusher factory, randomness).
  std::function<void(vynstore::VynStoreOptions&)> store_options;
};

class Vyn : public std::enable_shared_from_this<Vyn> {
 public:
  ~Vyn();
  Vyn(const Vyn&) = delete;
  Vyn& operator=(const Vyn&) = delete;

  Status Start(const Context& ctx, std::shared_ptr<config::Config> cfg);
  Status Stop();
  Status SetViewOnly();
  Status Pause();
  Status Resume();

  // Publishes an event with the key and data; returns its id.
  std::string TriggerEvent(const std::string& key, events::Payload data = {});

  vyncloud::VynInfo GetVynInfo();
  void RefreshVynInfo();
  Status RefreshVynInfoSync();
  void RefreshOverrides();
  Status RefreshOverridesSync();
  Status UpdateLocalConfigOverrides(std::string_view raw_json, bool replace);
  std::map<std::string, NearbyVyn> NearbyVyns();
  void PinInterface(const std::string& name);

  Result<hardware::DeviceInfo> GetDeviceInfo();
  Result<std::string> GetNetworkType();
  Duration Uptime() const;
  std::optional<WallTime> StartTime() const;
  std::vector<std::string> Logs() const;
  const std::shared_ptr<hardware::Hardware>& GetHAL() const { return hal_; }
  std::string GetClientType() const;
  bool IsEmbedded() const;
  // Ended once Stop has finished; none when the sensor was never started.
  std::optional<Context> Done() const;

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // For the assembly, the API and tests.
  const std::shared_ptr<vynstore::VynStore>& Store() const { return store_; }
  const std::shared_ptr<events::NotificationBus>& Bus() const { return bus_; }
  const std::shared_ptr<scheduler::Scheduler>& GetScheduler() const { return scheduler_; }
  const std::shared_ptr<vyncloud::Client>& Cloud() const { return cloud_; }
  std::shared_ptr<config::Config> GetConfig() const;
  // Recipe keys with a monitor.
  std::vector<std::string> MonitorKeys() const;
  std::shared_ptr<Monitor> GetMonitor(const std::string& key) const;
  // Runs a cloud command as the command channel would.
  void HandleCommand(const vyncloud::Command& cmd);

  // Configuration change handling (also called by the change handler).
  Status HandleRecipeChange(const config::Recipe& recipe, const config::RecipeChangeType& change);
  Status ApplyServiceDiscovery(const std::optional<config::ServiceDiscovery>& oldValue,
                               const std::optional<config::ServiceDiscovery>& newValue);
  Status HandleVynEndpointChange(const std::optional<config::VynEndpoint>& oldValue,
                                 const std::optional<config::VynEndpoint>& newValue);

  enum class State { kConstructed, kStarting, kRunning, kStopping, kStopped, kViewOnly };
  State GetState() const;

 private:
  friend Result<std::shared_ptr<Vyn>> NewVyn(VynOptions options);
  explicit Vyn(VynOptions options);
  Status Build();

  Status ApplyInitialConfig();
  Status ApplyRecipes(const std::map<std::string, config::Recipe>& oldSet,
                      const std::map<std::string, config::Recipe>& newSet);
  Status ApplyServiceDiscoveryLocked(const std::optional<config::ServiceDiscovery>& oldValue,
                                     const std::optional<config::ServiceDiscovery>& newValue, const Context& ctx);
  void StartDeploymentToken();
  Status StartPowerState();
  void StartBusListeners();
  void StartPeriodicSync();
  void OfferInternetState(std::string status);
  void ReloadServiceDiscoveryAsync();
  void OnCommand(const vyncloud::Command& cmd);
  void SpeedtestCommand(const vyncloud::Command& cmd);
  void TempDatasetsCommand(const vyncloud::Command& cmd);
  void StoreConfigSummary();
  void StoreMeasureEndpoint(const std::optional<config::VynEndpoint>& ep, bool initial);
  void SetDiscreteString(std::string_view key, std::string value, std::string_view failure);

  // The shutdown shared by Stop, SetViewOnly and a failed Start.
  void CancelAndJoin();
  void AddTask(std::shared_ptr<Task> t);
  Context RunContext() const;

  // A refresh chain that runs at most once at a time (see RefreshVynInfo).
  struct Chain {
    std::mutex mu;
    std::shared_ptr<async::Backoff> backoff;
  };
  void RunSingleFlight(Chain& chain, std::string name, std::function<Status()> attempt, std::string failure_message);

  VynOptions opts_;
  std::shared_ptr<Clock> clock_;
  const Env* env_;

  // The embedded mutex: start-up configuration, sensor info and discovery.
  std::recursive_mutex mu_;
  // Held through Start, Stop and SetViewOnly.
  std::mutex lifecycle_mu_;
  // Guards state_; Pause and Resume run under it, so they never interleave
  // with each other or with a state change.
  mutable std::mutex run_mu_;
  State state_ = State::kConstructed;

  mutable std::mutex cfg_mu_;
  std::shared_ptr<config::Config> config_;

  mutable std::mutex monitors_mu_;
  Monitors monitors_;

  std::shared_ptr<vyncloud::Client> cloud_;
  std::shared_ptr<events::NotificationBus> bus_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
  std::shared_ptr<container::Container> container_;
  std::shared_ptr<vynstore::VynStore> store_;
  std::shared_ptr<hardware::Hardware> hal_;
  std::shared_ptr<ServiceDiscovery> discovery_;
  std::shared_ptr<logging::RollingBuffer> logs_;
  std::shared_ptr<logging::FlushingLogBuffer> remote_log_buffer_;  // under mu_
  std::uint16_t sensor_port_;
  bool enable_startup_recovery_ = true;

  mutable std::mutex ctx_mu_;
  Context ctx_;
  CancelFunc cancel_;
  std::optional<WallTime> start_time_;
  std::optional<Context> stop_done_;
  CancelFunc stop_done_cancel_;

  std::mutex tasks_mu_;
  std::vector<std::shared_ptr<Task>> tasks_;

  mutable std::shared_mutex info_mu_;
  std::optional<vyncloud::VynInfo> vyn_info_;

  std::atomic<bool> info_refreshing_{false};
  std::atomic<bool> overrides_refreshing_{false};
  Chain info_chain_;
  Chain overrides_chain_;
  std::shared_ptr<async::Backoff> token_chain_;

  // The internet status waiting to go to the cloud.
  struct InternetState {
    std::string status;
    std::string bound_interface;
  };
  std::mutex internet_mu_;
  std::optional<InternetState> pending_internet_;
  std::shared_ptr<LatestSlot<bool>> internet_wake_ = std::make_shared<LatestSlot<bool>>();

  // Discovery settings in force (view-only clears publishing).
  std::optional<config::ServiceDiscovery> discovery_cfg_;
};

Result<std::shared_ptr<Vyn>> NewVyn(VynOptions options);

}  // namespace vyn::sensor
