/*
 * Runs one sensor instance through its life: Build fills in defaults for each injectable part in
 * VynOptions and opens the store, Start moves the state from constructed to running, and Stop or
 * SetViewOnly tear the parts down again. Background work runs as named tasks that hold only a
 * weak_ptr to the Vyn and end with the run context; AddTask keeps them so CancelAndJoin can join
 * them under one deadline. Identity and override refreshes each share a single-flight backoff
 * chain, guarded by atomic flags. Config changes and cloud commands arrive through callbacks that
 * re-enter the matching handlers.
 */
#include "sensor/vyn.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/logging/logging.h"
#include "shared/config/dirs.h"
#include "shared/config/recipes.h"

namespace vyn::sensor {

namespace {

// Keys of the discrete values this file writes into the store through SetDiscreteString and
// SetDiscreteMap.
constexpr std::string_view kDiscreteCloudStatus = "vyncloud_status";
constexpr std::string_view kDiscretePowerState = "runtime_power_state";
constexpr std::string_view kDiscreteConfigSummary = "config_summary";
constexpr std::string_view kDiscreteMeasureEndpoint = "measure_endpoint";
constexpr std::string_view kDiscreteMeasureEndpointName = "measure_endpoint_name";
constexpr std::string_view kDiscreteVynInfo = "vyn_info";

// Narrows the view from both ends; the cast to unsigned char keeps isspace defined for bytes above
// 127. Example: "  tok\n" gives "tok", and an all-blank token gives an empty string, which
// StartDeploymentToken treats as no token.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size check comes first so substr never starts past the end of s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string HostName() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte stays
  // NUL even when the name is cut short; an error or an empty name yields "unknown".
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

// A single DNS label: letters, digits and '-' only.
std::string LabelSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Every byte that is not a letter, digit or '-' becomes '-', so the length is kept:
    // "my_host.lan" becomes "my-host-lan".
    out.push_back(std::isalnum(u) || c == '-' ? c : '-');
  }
  return out;
}

std::string PrettyDiscovery(const std::optional<config::ServiceDiscovery>& d) {
  // Renders discovery settings for debug logs, with "none" for an absent value.
  if (!d) return "none";
  return config::ServiceDiscoveryToJson(*d).dump();
}

}  // namespace

nlohmann::json NearbyVyn::ToJson() const {
  return {{"name", Name},
          {"hostname", Hostname},
          {"port", Port},
          {"version", Version},
          {"buildDate", BuildDate},
          {"address", Address},
          {"measurementServerEnabled", MeasurementServerEnabled}};
}

// Builds the host name and the service name from the machine name and the first five characters of
// the vyn ID. Example: "pi.local" with ID "abcdef12" loses ".local" (6 chars) and gives host_name
// "pi-abcde.local" and service_name "pi abcde". Only the service name loses a ".localdomain"
// suffix (12 chars): "box.localdomain" gives service "box abcde" but host
// "box-localdomain-abcde.local". With no usable ID the suffix is left off both.
DiscoveryNames MakeDiscoveryNames(std::string host, std::string_view vyn_id) {
  if (host.empty()) host = "unknown";
  if (EndsWith(host, ".local")) host.resize(host.size() - 6);
  std::string service_host = host;
  if (EndsWith(service_host, ".localdomain")) service_host.resize(service_host.size() - 12);
  host = LabelSafe(host);
  // The service name is free text, but it also ends up in the host label.
  const std::string id5 = LabelSafe(vyn_id.substr(0, std::min<std::size_t>(5, vyn_id.size())));
  DiscoveryNames n;
  if (!id5.empty()) {
    n.host_name = host + "-" + id5 + ".local";
    n.service_name = service_host + " " + id5;
  } else {
    n.host_name = host + ".local";
    n.service_name = service_host;
  }
  return n;
}

// Each sentinel is a function-local static, built once on first use in a thread-safe way, so every
// caller gets the same object to match with Is().
const Error& ErrVynRefreshInProgress() {
  static const Error e = Error::Sentinel("vyn refresh in progress");
  return e;
}
const Error& ErrOverrideUnchanged() {
  static const Error e = Error::Sentinel("override unchanged");
  return e;
}
const Error& ErrAlreadyStarted() {
  static const Error e = Error::Sentinel("already started");
  return e;
}

// --- construction -------------------------------------------------------

Vyn::Vyn(VynOptions options)
    : opts_(std::move(options)),
      clock_(opts_.clock ? opts_.clock : SystemClock()),
      env_(opts_.env ? opts_.env : &DefaultEnv()),
      sensor_port_(opts_.sensor_port) {}

// Stop returns at once for a Vyn that never started or already stopped, so this is harmless after
// an explicit Stop.
Vyn::~Vyn() {
  // A sensor dropped while running still releases its store and tasks.
  (void)Stop();
}

// The Vyn must be owned by a shared_ptr because Start and the task lambdas call weak_from_this.
// When Build fails the pointer is dropped here, and the destructor's Stop only marks the
// never-started Vyn stopped.
Result<std::shared_ptr<Vyn>> NewVyn(VynOptions options) {
  std::shared_ptr<Vyn> v(new Vyn(std::move(options)));
  if (auto st = v->Build(); !st) return Fail(st.error());
  return v;
}

Status Vyn::Build() {
  // Each injectable part falls back to a default when the options leave it null.
  cloud_ = opts_.cloud ? opts_.cloud : std::make_shared<vyncloud::NoOpClient>();
  hal_ = opts_.hal ? opts_.hal : hardware::NewLinuxHardware({.clock = clock_});
  discovery_ = opts_.discovery ? opts_.discovery : std::make_shared<NoopDiscovery>();
  scheduler_ = scheduler::NewScheduler(clock_);
  bus_ = events::NewNotificationBus(events::kBusBufferSize);
  container_ = std::make_shared<container::Container>();
  logs_ = logging::NewRollingBuffer(logging::kRollingBufferSize);
  // Startup recovery stays on unless the variable is exactly "1"; ApplyRecipes reads this flag.
  enable_startup_recovery_ = env_->Get("VYN_DISABLE_STARTUP_RECOVERY") != "1";

  std::filesystem::path data_dir = opts_.data_dir;
  // Without an explicit data directory the configured one is used, and failing to find it fails
  // the build.
  if (data_dir.empty()) {
    auto dir = config::GetDataDir(*env_);
    if (!dir) return Fail(dir.error());
    data_dir = *dir;
  }

  const vynstore::StoreMode mode = vynstore::StoreModeFromEnv(*env_);
  vynstore::VynStoreOptions so;
  so.data_dir = data_dir;
  so.spool_enabled = mode.spool;
  so.engine = mode.engine;
  so.wifi_supported = hal_->IsNetworkMeasurementSupported();
  so.nearby_ap_supported = hal_->IsNearbyAPMeasurementSupported();
  so.cloud = cloud_;
  so.clock = clock_;
  so.env = env_;
  // The hook runs after all defaults are set, so a caller can override any store option, including
  // the cloud client and clock.
  if (opts_.store_options) opts_.store_options(so);
  auto store = vynstore::NewVynStore(std::move(so));
  if (!store) return Fail(store.error());
  store_ = *store;

  CollectorDeps deps;
  deps.store = store_;
  deps.cloud = cloud_;
  deps.clock = clock_;
  if (opts_.collector_deps) opts_.collector_deps(deps);
  // A collector registration error is only logged; Build still succeeds.
  if (auto st = AddDefaultCollectors(*container_, deps, opts_.collectors); !st) {
    log::Error("error registering collectors", {{"error", st.error()}});
  }
  return Ok();
}

// --- small accessors ------------------------------------------------------

Vyn::State Vyn::GetState() const {
  std::lock_guard l(run_mu_);
  return state_;
}

std::shared_ptr<config::Config> Vyn::GetConfig() const {
  std::lock_guard l(cfg_mu_);
  return config_;
}

Context Vyn::RunContext() const {
  std::lock_guard l(ctx_mu_);
  return ctx_;
}

std::optional<WallTime> Vyn::StartTime() const {
  std::lock_guard l(ctx_mu_);
  return start_time_;
}

Duration Vyn::Uptime() const {
  auto t = StartTime();
  // Zero before Start and after Stop, since both leave start_time_ empty.
  if (!t) return Duration::zero();
  return clock_->Now() - *t;
}

// Empty until Start; the returned context is cancelled once Stop finishes or a Start rolls back,
// not by the parent context.
std::optional<Context> Vyn::Done() const {
  std::lock_guard l(ctx_mu_);
  return stop_done_;
}

std::vector<std::string> Vyn::Logs() const { return logs_->Get(); }

std::string Vyn::GetClientType() const {
  auto cfg = GetConfig();
  return cfg ? cfg->GetClientType() : "";
}

bool Vyn::IsEmbedded() const {
  const std::string t = GetClientType();
  // Only these three client types count as embedded; without a config the type is empty and the
  // answer is false.
  return t == "desktop" || t == "bridge" || t == "sdk";
}

Result<hardware::DeviceInfo> Vyn::GetDeviceInfo() { return hal_->DeviceInfo(); }

// Reports the type name of the active interface; a lookup error is passed through.
Result<std::string> Vyn::GetNetworkType() {
  auto iface = hal_->ActiveNetworkInterface();
  if (!iface) return Fail(iface.error());
  return std::string(hardware::ToString(iface->Type));
}

std::vector<std::string> Vyn::MonitorKeys() const {
  std::lock_guard l(monitors_mu_);
  std::vector<std::string> keys;
  for (const auto& [k, _] : monitors_) keys.push_back(k);
  return keys;
}

std::shared_ptr<Monitor> Vyn::GetMonitor(const std::string& key) const {
  std::lock_guard l(monitors_mu_);
  auto it = monitors_.find(key);
  return it == monitors_.end() ? nullptr : it->second;
}

void Vyn::AddTask(std::shared_ptr<Task> t) {
  std::lock_guard l(tasks_mu_);
  // Finished tasks are pruned on each add, so the list only holds tasks that may still need
  // joining.
  std::erase_if(tasks_, [](const std::shared_ptr<Task>& x) { return x->Done(); });
  tasks_.push_back(std::move(t));
}

void Vyn::SetDiscreteString(std::string_view key, std::string value, std::string_view failure) {
  // A write error is logged under the caller's message and not returned; the value is stamped with
  // the injected clock.
  if (auto st = store_->SetDiscreteString(key, std::move(value), clock_->Now()); !st) {
    log::Error(failure, {{"error", st.error()}});
  }
}

std::string Vyn::TriggerEvent(const std::string& key, events::Payload data) {
  events::Event e = events::NewEvent(key, std::move(data), clock_->Now());
  // The event ID is taken before the event goes to the bus and is returned so callers can refer to
  // it.
  std::string id = e.ID.String();
  bus_->Publish(e);
  return id;
}

// --- start ------------------------------------------------------------------

Status Vyn::Start(const Context& parent, std::shared_ptr<config::Config> cfg) {
  // A null config is rejected before the state changes, so Start can still be called again.
  if (!cfg) return Failf("no configuration");
  // lifecycle_mu_ serialises Start, Stop and SetViewOnly, so a Stop waits until a Start in
  // progress has finished or rolled back.
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard l(run_mu_);
    // Only a freshly constructed Vyn can start; a started or stopped one gets ErrAlreadyStarted.
    if (state_ != State::kConstructed) return Fail(ErrAlreadyStarted());
    state_ = State::kStarting;
  }
  {
    std::lock_guard l(cfg_mu_);
    config_ = cfg;
  }
  // The handlers hold a weak pointer so the config does not keep the Vyn alive; once it is gone
  // they report success and do nothing.
  std::weak_ptr<Vyn> weak = weak_from_this();
  config::ChangeHandler handler;
  handler.recipeChange = [weak](const config::Recipe& r, const config::RecipeChangeType& c) -> Status {
    if (auto v = weak.lock()) return v->HandleRecipeChange(r, c);
    return Ok();
  };
  handler.serviceDiscoveryChange = [weak](const std::optional<config::ServiceDiscovery>& o,
                                          const std::optional<config::ServiceDiscovery>& n) -> Status {
    if (auto v = weak.lock()) return v->ApplyServiceDiscovery(o, n);
    return Ok();
  };
  handler.vynEndpointChange = [weak](const std::optional<config::VynEndpoint>& o,
                                     const std::optional<config::VynEndpoint>& n) -> Status {
    if (auto v = weak.lock()) return v->HandleVynEndpointChange(o, n);
    return Ok();
  };
  cfg->SetConfigChangeDelegate(std::move(handler));

  {
    std::lock_guard l(ctx_mu_);
    start_time_ = clock_->Now();
    // The run context follows the parent, but the done context hangs off Background, so only Stop
    // or a rollback signals Done.
    std::tie(ctx_, cancel_) = WithCancel(parent);
    auto [done, done_cancel] = WithCancel(Context::Background(clock_));
    stop_done_ = done;
    stop_done_cancel_ = done_cancel;
  }

  // Rollback follows the order of Stop: monitors and tasks end before the store stops, then Done
  // is signalled and the state settles on stopped.
  auto fail = [this](const Error& err) -> Status {
    // Roll back what was started, so the store's lock is released and no
    // task outlives the failed start.
    {
      std::lock_guard l(run_mu_);
      state_ = State::kStopping;
    }
    CancelAndJoin();
    discovery_->Stop();
    cloud_->Stop();
    (void)store_->Stop();
    {
      std::lock_guard l(ctx_mu_);
      start_time_.reset();
      stop_done_cancel_();
    }
    {
      std::lock_guard l(run_mu_);
      state_ = State::kStopped;
    }
    return Fail(err);
  };

  // The store starts first because the discrete writes, collectors and refreshes below all use it;
  // its failure aborts the start.
  if (auto st = store_->Start(RunContext()); !st) return fail(st.error());

  // Works in the background and never fails the start.
  StartDeploymentToken();

  if (auto st = StartPowerState(); !st) {
    log::Error("error handling power state", {{"error", st.error()}});
    return fail(st.error());
  }

  // Records the current cloud status once; the callback below handles later changes.
  SetDiscreteString(kDiscreteCloudStatus, cloud_->CloudStatus(), "error setting vyncloud status");
  cloud_->SetStatusChangeCallback([weak](const vyncloud::VynCloudStatus& status) {
    auto v = weak.lock();
    if (!v) return;
    log::Info("vyncloud status changed", {{"status", status}});
    v->SetDiscreteString(kDiscreteCloudStatus, status, "error setting vyncloud status");
    // An internet state that could not be sent goes out once the link is
    // back.
    if (status == vyncloud::kStatusOnline) {
      std::lock_guard l(v->internet_mu_);
      // Wakes the vyn.inetsend task only when a state is still waiting to be sent.
      if (v->pending_internet_) v->internet_wake_->Set(true);
    }
  });

  // Listeners subscribe before ApplyInitialConfig creates the monitors whose collectors publish on
  // the bus.
  StartBusListeners();

  // A failure from here on also rolls back everything started above.
  if (auto st = ApplyInitialConfig(); !st) return fail(st.error());

  std::lock_guard l(run_mu_);
  if (state_ == State::kStarting) state_ = State::kRunning;
  return Ok();
}

// Applies VYN_DEPLOYMENT_TOKEN while the cloud reports the device as not linked, retrying with
// delays that start at token_initial_delay and double up to token_max_delay. Retries stop early on
// an invalid-token or already-linked error.
void Vyn::StartDeploymentToken() {
  const std::string token = Trim(env_->Get("VYN_DEPLOYMENT_TOKEN"));
  if (token.empty()) return;
  log::Info("deployment token present, applying it when the device is not linked");
  std::weak_ptr<Vyn> weak = weak_from_this();
  async::BackoffOptions bo;
  bo.InitialDelay = opts_.token_initial_delay;
  bo.MaxDelay = opts_.token_max_delay;
  bo.Factor = 2;
  bo.StopOnErrors = {vyncloud::ErrDeploymentTokenInvalid(), vyncloud::ErrDeploymentTokenLinked()};
  auto attempt = [weak, token]() -> Status {
    auto v = weak.lock();
    if (!v) return Ok();
    // A fresh identity is fetched first so the linked check does not read a stale cache; if
    // another refresh holds the flag, this attempt fails and is retried.
    if (auto st = v->RefreshVynInfoSync(); !st) return st;
    if (v->GetVynInfo().IsLinked()) {
      log::Info("vyn is already linked, skipping deployment token application");
      return Ok();
    }
    // After applying, the identity is refreshed in the background to pick up the new link.
    if (auto st = v->cloud_->ApplyDeploymentToken(token); !st) return st;
    log::Info("deployment token applied successfully");
    v->RefreshVynInfo();
    return Ok();
  };
  auto on_error = [](const Error& err) {
    // The start-up identity refresh often holds the flag at this moment;
    // that is a reason to try again, not an error worth reporting.
    if (Is(err, ErrVynRefreshInProgress())) {
      log::Debug("deployment token check waits for a running vyn refresh");
      return;
    }
    log::Error("failed checking deployment token", {{"error", err}});
  };
  // Kept so CancelAndJoin can cancel the chain.
  token_chain_ = async::RunWithBackoff(RunContext(), attempt, on_error, -1, bo);
}

Status Vyn::StartPowerState() {
  // Only an error from listening fails the start; a null result means the hardware offers no power
  // events, and nothing more is set up.
  auto slot = hal_->ListenPowerState(RunContext());
  if (!slot) {
    log::Error("error listening for power state", {{"error", slot.error()}});
    return Fail(slot.error());
  }
  if (!*slot) return Ok();
  // Recorded as awake before any event arrives.
  SetDiscreteString(kDiscretePowerState, std::string(hardware::ToString(hardware::PowerStateType::kWake)),
                    "error setting runtime power state");
  std::weak_ptr<Vyn> weak = weak_from_this();
  Context ctx = RunContext();
  hardware::PowerStates states = *slot;
  AddTask(Go("vyn.power", [weak, ctx, states] {
    while (true) {
      // Blocks until a state arrives or the context ends; an empty result ends the loop.
      auto state = states->Take(ctx);
      if (!state) return;
      auto v = weak.lock();
      if (!v) return;
      const std::string name(hardware::ToString(*state));
      log::Info("power state changed", {{"state", name}});
      v->SetDiscreteString(kDiscretePowerState, name, "error setting runtime power state");
      // Sleep pauses schedules and network work, any other state resumes them; both calls act only
      // while the Vyn is running.
      if (*state == hardware::PowerStateType::kSleep) {
        (void)v->Pause();
      } else {
        (void)v->Resume();
      }
    }
  }));
  return Ok();
}

void Vyn::StartBusListeners() {
  const Context ctx = RunContext();
  std::weak_ptr<Vyn> weak = weak_from_this();

  // Subscriptions are made here, before any collector exists, so their
  // first events are not missed; the tasks only drain them.
  auto network =
      bus_->SubscribeWithFilter(ctx, [](const events::Event& e) { return e.Key == events::kNetworkChanged; });
  // A network event whose result has type "None" pauses network work and remote log flushing; any
  // other network event resumes them and restarts discovery. The remote buffer pointer is copied
  // under mu_ so it is used without holding the lock.
  AddTask(Go("vyn.network", [weak, ctx, network] {
    while (auto e = network->Recv(ctx)) {
      auto v = weak.lock();
      if (!v) return;
      auto result = events::AnyToResult(e->Data);
      bool none = result && result->is_object() && result->contains("type") && (*result)["type"].is_string() &&
                  (*result)["type"].get<std::string>() == "None";
      std::shared_ptr<logging::FlushingLogBuffer> remote;
      {
        std::lock_guard l(v->mu_);
        remote = v->remote_log_buffer_;
      }
      if (none) {
        v->store_->PauseNetworkDependencies();
        if (remote) remote->PauseFlush();
      } else {
        if (remote) remote->ResumeFlush();
        v->store_->ResumeNetworkDependencies();
        v->cloud_->ResumeNetworkDependencies();
        v->ReloadServiceDiscoveryAsync();
      }
    }
  }));

  auto session =
      bus_->SubscribeWithFilter(ctx, [](const events::Event& e) { return e.Key == events::kRuntimeNewSession; });
  AddTask(Go("vyn.session", [weak, ctx, session] {
    while (auto e = session->Recv(ctx)) {
      auto v = weak.lock();
      if (!v) return;
      log::Info("Session Changed");
      v->SetDiscreteString(kDiscreteCloudStatus, v->cloud_->CloudStatus(), "error setting vyncloud status");
    }
  }));

  auto internet = bus_->SubscribeWithFilter(
      ctx, [](const events::Event& e) { return e.Key.starts_with(events::kResponseInternetPrefix); });
  AddTask(Go("vyn.internet", [weak, ctx, internet] {
    while (auto e = internet->Recv(ctx)) {
      const std::string* status = e->Data.get<std::string>();
      if (!status) continue;
      // Three statuses are forwarded, folded to two: "unresponsive" is sent as "disconnected"; any
      // other value, or data that is not a string, is skipped.
      std::string mapped;
      if (*status == "connected") {
        mapped = "connected";
      } else if (*status == "disconnected" || *status == "unresponsive") {
        mapped = "disconnected";
      } else {
        continue;
      }
      auto v = weak.lock();
      if (!v) return;
      v->OfferInternetState(std::move(mapped));
    }
  }));

  // The task holds its own copy of the wake flag, so waiting on it needs no Vyn.
  auto wake = internet_wake_;
  AddTask(Go("vyn.inetsend", [weak, ctx, wake] {
    // Each wake sends the latest pending state; the network call runs outside internet_mu_.
    while (wake->Take(ctx)) {
      auto v = weak.lock();
      if (!v) return;
      std::optional<InternetState> state;
      {
        std::lock_guard l(v->internet_mu_);
        state = v->pending_internet_;
      }
      if (!state) continue;
      auto st = v->cloud_->SetInternetStatus(state->status, state->bound_interface);
      std::lock_guard l(v->internet_mu_);
      if (!st) {
        // Kept pending (unless a newer state replaced it) and sent again
        // when the cloud link reports "online".
        log::Debug("error publishing internet status to mqtt", {{"error", st.error()}});
        continue;
      }
      // Cleared only if it still equals what was sent, so a newer state offered during the send
      // stays pending for the next wake.
      if (v->pending_internet_ && v->pending_internet_->status == state->status &&
          v->pending_internet_->bound_interface == state->bound_interface) {
        v->pending_internet_.reset();
      }
    }
  }));
}

void Vyn::OfferInternetState(std::string status) {
  // The pinned interface is read at offer time, and a new offer replaces any unsent one, so only
  // the latest state is sent.
  InternetState s{std::move(status), hal_->PinnedInterface()};
  {
    std::lock_guard l(internet_mu_);
    pending_internet_ = std::move(s);
  }
  // Set after internet_mu_ is released, so the sender can take the lock at once.
  internet_wake_->Set(true);
}

// --- initial configuration ---------------------------------------------------

Status Vyn::ApplyInitialConfig() {
  // mu_ is held for the whole setup, which ApplyServiceDiscoveryLocked relies on.
  std::lock_guard lock(mu_);
  auto cfg = GetConfig();
  const config::ConfigData data = cfg->GetData();

  // 1. Logging.
  std::shared_ptr<logging::FlushingLogBuffer> remote;
  if (data.logging.remoteLogging.enabled) {
    // The buffer reaches the cloud through a weak pointer so it does not keep the client alive;
    // submit errors are dropped.
    std::weak_ptr<vyncloud::Client> cloud = cloud_;
    logging::FlushingLogBufferOptions lo;
    lo.clock = clock_;
    remote = logging::NewFlushingLogBuffer(
        [cloud](std::string text) {
          if (auto c = cloud.lock()) (void)c->SubmitLogs(text);
        },
        lo);
    remote_log_buffer_ = remote;
  }
  Status logged;
  // A configure_loggers hook replaces the default setup entirely; either way a failure is only
  // logged.
  if (opts_.configure_loggers) {
    logged = opts_.configure_loggers(remote, logs_, data.logging);
  } else {
    logging::LoggingOptions lo;
    auto conv = [](const config::LoggingType& t) { return logging::LoggingType{t.enabled, t.level, t.format}; };
    lo.file = conv(data.logging.fileLogging);
    lo.console = conv(data.logging.consoleLogging);
    lo.remote = conv(data.logging.remoteLogging);
    lo.sensor_api = conv(data.logging.sensorAPI);
    lo.config_dir = cfg->ConfigDir();
    logged = logging::ConfigureLoggers(remote, {logs_}, lo);
  }
  if (!logged) log::Error("error configuring loggers", {{"error", logged.error()}});

  // 2. Cloud commands.
  std::weak_ptr<Vyn> weak = weak_from_this();
  cloud_->SetCommandCallback([weak](const vyncloud::Command& cmd) {
    if (auto v = weak.lock()) v->OnCommand(cmd);
  });

  // 3. Discovery. It is optional: a failure is logged and measuring goes on.
  if (auto st = ApplyServiceDiscoveryLocked(std::nullopt, config::ServiceDiscoveryView(data), RunContext()); !st) {
    log::Error("error applying requested service discovery config", {{"error", st.error()}});
  }

  // 4. Recipes.
  if (auto st = ApplyRecipes(data.recipes, data.recipes); !st) return st;

  // 5. Store settings.
  if (data.datasets) {
    // Dataset errors are only logged, unlike recipe errors just above, which abort Start. Recipes
    // get the same map as old and new set, so every recipe gets a monitor and none is removed.
    if (auto st = store_->ConfigureDatasets(*data.datasets); !st) {
      log::Error("error configuring datasets", {{"error", st.error()}});
    }
  }
  // The privacy level is passed to the store in its string form, here and again after each applied
  // override.
  store_->SetIdentifiableLevel(data.privacy.identifiableLevel.String());
  StoreConfigSummary();
  // Stored only when configured; later changes come through HandleVynEndpointChange.
  if (data.vynEndpoint) StoreMeasureEndpoint(data.vynEndpoint, true);

  // 6. Periodic cloud sync.
  StartPeriodicSync();
  return Ok();
}

void Vyn::StoreConfigSummary() {
  auto cfg = GetConfig();
  if (!cfg) return;
  if (auto st = store_->SetDiscreteMap(kDiscreteConfigSummary, cfg->GetConfigSummary(), clock_->Now()); !st) {
    log::Error("error setting config summary", {{"error", st.error()}});
  }
}

void Vyn::StoreMeasureEndpoint(const std::optional<config::VynEndpoint>& ep, bool initial) {
  SetDiscreteString(kDiscreteMeasureEndpoint, ep ? ep->Address() : "",
                    initial ? "failed to store initial measure_endpoint" : "failed to store measure_endpoint");
  SetDiscreteString(
      kDiscreteMeasureEndpointName, ep ? ep->name : "",
      initial ? "failed to store initial measure_endpoint_name" : "failed to store measure_endpoint_name");
}

void Vyn::StartPeriodicSync() {
  // One identity and override refresh runs at once, then again every sync_every until the run
  // context ends.
  RefreshVynInfo();
  RefreshOverrides();
  std::weak_ptr<Vyn> weak = weak_from_this();
  const Context ctx = RunContext();
  const Duration every = opts_.sync_every;
  AddTask(Go("vyn.sync", [weak, ctx, every] {
    while (SleepFor(ctx, every)) {
      auto v = weak.lock();
      if (!v) return;
      log::Debug("periodicSyncCloudData attempting to refresh vyn info and overrides");
      v->RefreshVynInfo();
      v->RefreshOverrides();
    }
  }));
}

// --- recipes -------------------------------------------------------------------

namespace {

// True only for a name that the default collector table lists but the container cannot provide; an
// unknown name gives false, so its failure counts as a real one.
bool NotInThisBuild(const container::Container& registry, const std::string& name) {
  if (registry.IsAvailable(name)) return false;
  const auto& table = DefaultCollectors();
  return std::any_of(table.begin(), table.end(), [&](const DefaultCollector& c) { return c.name == name; });
}

}  // namespace

// Brings monitors_ in line with newSet under monitors_mu_: existing keys are re-applied, a new key
// gets a monitor that is stored before its first Apply, and keys only in oldSet are stopped with
// an empty recipe and erased. A failed apply is left idle for a collector this build lacks,
// returned when startup recovery is off, and otherwise retried with the embedded default recipe
// for that key.
Status Vyn::ApplyRecipes(const std::map<std::string, config::Recipe>& oldSet,
                         const std::map<std::string, config::Recipe>& newSet) {
  std::lock_guard lock(monitors_mu_);
  log::Debug("applying recipes",
             {{"old", static_cast<std::uint64_t>(oldSet.size())}, {"new", static_cast<std::uint64_t>(newSet.size())}});
  const Context ctx = RunContext();
  for (const auto& [key, recipe] : newSet) {
    std::string action = "update";
    auto it = monitors_.find(key);
    std::shared_ptr<Monitor> m;
    if (it != monitors_.end()) {
      m = it->second;
    } else {
      action = "create";
      m = std::make_shared<Monitor>();
      m->SetStopTimeout(opts_.monitor_stop_timeout);
      m->Initialize(bus_, scheduler_, container_);
      monitors_[key] = m;
    }
    auto st = m->Apply(ctx, recipe);
    if (st) continue;
    if (NotInThisBuild(*container_, recipe.collector.name)) {
      // A known collector this build does not carry yet: its recipe stays
      // idle, and neither recovery nor the start fails over it.
      log::Warn("collector not available in this build, recipe idle",
                {{"monitor", key}, {"collector", recipe.collector.name}});
      continue;
    }
    if (!enable_startup_recovery_) {
      log::Error("error applying monitor", {{"error", st.error()}, {"action", action}});
      return st;
    }
    log::Warn("monitor failed to start, using default config", {{"monitor", key}, {"err", st.error()}});
    // The fallback needs an embedded default under the same key; a missing or failing default ends
    // the whole apply, so later recipes in newSet are not applied.
    auto embedded = config::GetEmbeddedRecipes();
    if (!embedded) return Fail(embedded.error());
    auto def = embedded->find(key);
    if (def == embedded->end()) return Failf("no {} default config found", key);
    if (auto st2 = m->Apply(ctx, def->second); !st2) return st2;
  }
  for (const auto& [key, _] : oldSet) {
    if (newSet.contains(key)) continue;
    auto it = monitors_.find(key);
    if (it == monitors_.end()) continue;
    // A stop error returns at once and leaves that monitor, and any old keys after it, in place.
    if (auto st = it->second->Apply(ctx, std::nullopt); !st) {
      log::Error("error applying monitor", {{"error", st.error()}, {"action", "remove"}});
      return st;
    }
    monitors_.erase(it);
  }
  return Ok();
}

namespace {

// True when the only trigger edits are new periods on triggers that already
// had one (a schedule exists for them), so updating the schedules is enough.
bool PurePeriodChange(const config::Recipe& oldRecipe, const config::Recipe& newRecipe,
                      const std::vector<std::string>& scheduleKeys) {
  const auto& a = oldRecipe.collector.triggers;
  const auto& b = newRecipe.collector.triggers;
  // An added or removed trigger changes the count and forces a restart.
  if (a.size() != b.size()) return false;
  for (const auto& nt : b) {
    const config::Trigger* ot = oldRecipe.collector.GetTrigger(nt.event);
    if (!ot) return false;
    if (ot->on != nt.on || ot->delay != nt.delay || ot->staggerPercent != nt.staggerPercent) return false;
    if (ot->atLeastEvery == nt.atLeastEvery) continue;
    // A cleared period would mean removing a schedule, so it forces a restart. Example: period
    // "1m" to "5m" on event "scan" of recipe "r" passes only if "r.scan" is in scheduleKeys.
    if (nt.atLeastEvery.empty()) return false;
    const std::string key = newRecipe.key + "." + nt.event;
    if (std::find(scheduleKeys.begin(), scheduleKeys.end(), key) == scheduleKeys.end()) return false;
  }
  return true;
}

}  // namespace

// Trigger edits restart the monitor unless only periods changed, in which case the matching
// schedules get new intervals; option edits are published as an event. A recipe with no monitor is
// never restarted, so at most its options event is sent.
Status Vyn::HandleRecipeChange(const config::Recipe& recipe, const config::RecipeChangeType& change) {
  std::unique_lock lock(monitors_mu_);
  auto it = monitors_.find(recipe.key);
  std::shared_ptr<Monitor> m = it == monitors_.end() ? nullptr : it->second;
  bool restarted = false;
  if (change.triggersChanged) {
    std::optional<config::Recipe> old = m ? m->GetRecipe() : std::nullopt;
    const bool periodsOnly = m && old && PurePeriodChange(*old, recipe, m->SchedulerKeys());
    if (!periodsOnly) {
      // Any edit of "on" lists, delays, staggers or the trigger set needs a
      // fresh start of the monitor; a period alone is re-timed in place.
      log::Info("Applying recipe changes", {{"key", recipe.key}});
      if (m) {
        // An apply error is logged, not returned, and the monitor counts as restarted either way.
        if (auto st = m->Apply(RunContext(), recipe); !st) {
          log::Error("error applying monitor", {{"error", st.error()}, {"action", "update"}});
        }
        restarted = true;
      }
    } else {
      for (const auto& t : recipe.collector.triggers) {
        if (t.atLeastEvery.empty()) continue;
        // A bad period returns an error; triggers before it keep their new intervals, the rest
        // keep the old ones.
        auto d = ParseDuration(t.atLeastEvery);
        if (!d) {
          log::Error("Error parsing trigger at least every", {{"err", d.error()}});
          return Fail(d.error());
        }
        scheduler_->UpdateInterval(recipe.key + "." + t.event, *d);
      }
    }
  }
  // Released so the options event is published without holding monitors_mu_.
  lock.unlock();
  // A restarted monitor was configured with the new options already.
  if (change.optionsChanged && !restarted) {
    TriggerEvent(events::OptionsChangedKey(recipe.key), recipe.collector.options);
  }
  return Ok();
}

// --- discovery -------------------------------------------------------------------

Status Vyn::ApplyServiceDiscovery(const std::optional<config::ServiceDiscovery>& oldValue,
                                  const std::optional<config::ServiceDiscovery>& newValue) {
  // Entry point for config callbacks; takes mu_ and uses the run context.
  std::lock_guard lock(mu_);
  return ApplyServiceDiscoveryLocked(oldValue, newValue, RunContext());
}

// Requires mu_ held. The new value is saved even when nothing changes, so reloads and SetViewOnly
// see it. Only publish, browse and measureServerEnabled are compared; equal values, or two absent
// ones, return early.
Status Vyn::ApplyServiceDiscoveryLocked(const std::optional<config::ServiceDiscovery>& oldValue,
                                        const std::optional<config::ServiceDiscovery>& newValue, const Context& ctx) {
  auto same = [](const config::ServiceDiscovery& a, const config::ServiceDiscovery& b) {
    return a.publish == b.publish && a.browse == b.browse && a.measureServerEnabled == b.measureServerEnabled;
  };
  discovery_cfg_ = newValue;
  if (!oldValue && !newValue) return Ok();
  if (oldValue && newValue && same(*oldValue, *newValue)) return Ok();
  log::Debug("applying service discovery", {{"old", PrettyDiscovery(oldValue)}, {"new", PrettyDiscovery(newValue)}});
  DiscoverySettings s;
  // Publishing advertises the sensor port under names from MakeDiscoveryNames; an absent config,
  // or one with both flags off, leaves the settings default-constructed.
  if (newValue && newValue->publish) {
    const DiscoveryNames names = MakeDiscoveryNames(HostName(), cloud_->GetClientVynID());
    s.publish = true;
    s.port = sensor_port_;
    s.host_name = names.host_name;
    s.service_name = names.service_name;
    s.measure_server_enabled = newValue->measureServerEnabled;
  }
  if (newValue && newValue->browse) s.browse = true;
  const bool wasRunning = discovery_->Running();
  if (auto st = discovery_->UpdateConfig(s); !st) return st;
  // Discovery is started only when something is enabled and it was not running; it is not stopped
  // here when everything is off.
  if ((s.publish || s.browse) && !wasRunning) return discovery_->Start(ctx);
  return Ok();
}

void Vyn::ReloadServiceDiscoveryAsync() {
  {
    std::lock_guard lock(mu_);
    // Nothing to restart before a discovery config was applied.
    if (!discovery_cfg_) return;
  }
  std::weak_ptr<Vyn> weak = weak_from_this();
  // The restart runs on a task that takes mu_, so the network listener and Resume do not wait for
  // it.
  AddTask(Go("vyn.discovery", [weak] {
    auto v = weak.lock();
    if (!v) return;
    std::lock_guard lock(v->mu_);
    log::Info("restarting service discovery");
    if (auto st = v->discovery_->Restart(); !st) {
      log::Error("error reloading service discovery", {{"error", st.error()}});
    }
  }));
}

std::map<std::string, NearbyVyn> Vyn::NearbyVyns() { return discovery_->Services(); }

void Vyn::PinInterface(const std::string& name) {
  // Warns when the name is not among the listed interfaces, or listing fails, but pins it
  // regardless.
  bool found = false;
  if (auto list = hal_->NetworkInterfaces()) {
    for (const auto& i : *list) found = found || i.Name == name;
  }
  if (!found) {
    log::Warn("pinned interface not found at startup", {{"interface", name}});
  } else {
    log::Info("pinning measurements to network interface", {{"interface", name}});
  }
  hal_->PinInterface(name);
}

// --- measure endpoint --------------------------------------------------------------

Status Vyn::HandleVynEndpointChange(const std::optional<config::VynEndpoint>&,
                                    const std::optional<config::VynEndpoint>& newValue) {
  // The old value is ignored; an absent endpoint is stored with empty address and name.
  StoreMeasureEndpoint(newValue, false);
  std::weak_ptr<Vyn> weak = weak_from_this();
  const Context ctx = RunContext();
  const Duration delay = opts_.endpoint_refresh_delay;
  // After endpoint_refresh_delay a bandwidth content refresh is requested, unless the run context
  // ends first.
  AddTask(Go("vyn.endpoint", [weak, ctx, delay] {
    if (!SleepFor(ctx, delay)) return;
    if (auto v = weak.lock()) v->TriggerEvent(std::string(events::kBandwidthContentRefresh));
  }));
  return Ok();
}

// --- identity and overrides ----------------------------------------------------------

vyncloud::VynInfo Vyn::GetVynInfo() {
  {
    std::shared_lock l(info_mu_);
    // Before the first successful refresh, only the VynID from the cloud client is filled in.
    if (vyn_info_) return *vyn_info_;
  }
  vyncloud::VynInfo info;
  info.VynID = cloud_->GetClientVynID();
  return info;
}

Status Vyn::RefreshVynInfoSync() {
  bool expected = false;
  // The flag makes a second concurrent refresh fail fast with ErrVynRefreshInProgress instead of
  // waiting; Clear resets it on every return path.
  if (!info_refreshing_.compare_exchange_strong(expected, true)) return Fail(ErrVynRefreshInProgress());
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{info_refreshing_};
  // VYN_DEVICE_NAME_OVERRIDE is passed through to the cloud lookup.
  auto info = cloud_->GetVynInfo(env_->Get("VYN_DEVICE_NAME_OVERRIDE"));
  if (!info) return Fail(info.error());
  log::Info("got vyn info", {{"VynID", info->VynID},
                             {"Name", info->Name},
                             {"Owners", nlohmann::ordered_json(info->Owners)},
                             {"Links", static_cast<std::uint64_t>(info->Links.size())}});
  // mu_ is taken before info_mu_ here; info_mu_ alone guards the cached copy that GetVynInfo
  // reads.
  std::lock_guard lock(mu_);
  {
    std::unique_lock l(info_mu_);
    vyn_info_ = *info;
  }
  // Only these four fields go to the store; the full info stays in the cache.
  nlohmann::json m = {{"vyn_id", info->VynID},
                      {"vyn_name", info->Name},
                      {"bandwidth_tier", info->BandwidthTier},
                      {"bandwidth_group", info->BandwidthGroup}};
  if (auto st = store_->SetDiscreteMap(kDiscreteVynInfo, m, clock_->Now()); !st) {
    log::Error("error setting vyn info", {{"error", st.error()}});
  }
  return Ok();
}

// Keeps at most one backoff chain per kind, with delays doubling from refresh_initial_delay up to
// refresh_max_delay and errors logged under failure_message. Requests before Start or after Stop
// are dropped, since StartTime is empty then.
void Vyn::RunSingleFlight(Chain& chain, std::string name, std::function<Status()> attempt,
                          std::string failure_message) {
  const Context ctx = RunContext();
  if (ctx.Done() || !StartTime()) return;
  std::lock_guard l(chain.mu);
  if (chain.backoff && !chain.backoff->Done()) {
    // One chain per kind: a new request cuts a pending wait short instead of
    // starting a second endless chain.
    chain.backoff->Kick();
    return;
  }
  async::BackoffOptions bo;
  bo.InitialDelay = opts_.refresh_initial_delay;
  bo.MaxDelay = opts_.refresh_max_delay;
  bo.Factor = 2;
  auto task = [attempt = std::move(attempt)]() -> Status {
    auto st = attempt();
    // An in-progress error counts as success, so the chain ends instead of retrying while another
    // refresh of the same kind runs.
    if (!st && Is(st.error(), ErrVynRefreshInProgress())) return Ok();
    return st;
  };
  auto on_error = [failure_message = std::move(failure_message)](const Error& err) {
    log::Error(failure_message, {{"error", err}});
  };
  (void)name;
  chain.backoff = async::RunWithBackoff(ctx, task, on_error, -1, bo);
}

void Vyn::RefreshVynInfo() {
  std::weak_ptr<Vyn> weak = weak_from_this();
  RunSingleFlight(
      info_chain_, "vyninfo",
      [weak]() -> Status {
        auto v = weak.lock();
        return v ? v->RefreshVynInfoSync() : Ok();
      },
      "error refreshing vyn info");
}

Status Vyn::RefreshOverridesSync() {
  bool expected = false;
  // Same single-flight flag pattern as RefreshVynInfoSync, with its own flag.
  if (!overrides_refreshing_.compare_exchange_strong(expected, true)) return Fail(ErrVynRefreshInProgress());
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{overrides_refreshing_};
  auto doc = cloud_->GetDeviceOverrides();
  if (!doc) {
    log::Error("error getting remote config", {{"error", doc.error()}});
    return Fail(doc.error());
  }
  log::Debug("got remote config overrides");
  auto cfg = GetConfig();
  // Without a config there is nothing to apply the overrides to.
  if (!cfg) return Ok();
  if (!opts_.overrides) {
    // Without override records there is nothing to apply; the cloud has
    // nothing to say either unless it sent a document.
    if (!*doc) return Ok();
    const Error err = Error::New("remote overrides are not supported by this build");
    log::Error("error applying remote config overrides", {{"error", err}});
    return Fail(err);
  }
  // An unchanged document is a success with no follow-up; a real change re-pushes the privacy
  // level, datasets and config summary to the store.
  auto st = opts_.overrides->UpdateRemoteOverrides(*cfg, *doc);
  if (!st) {
    if (Is(st.error(), ErrOverrideUnchanged())) return Ok();
    log::Error("error applying remote config overrides", {{"error", st.error()}});
    return st;
  }
  log::Debug("applied new remote config overrides");
  const config::ConfigData data = cfg->GetData();
  store_->SetIdentifiableLevel(data.privacy.identifiableLevel.String());
  if (data.datasets) {
    if (auto ds = store_->ConfigureDatasets(*data.datasets); !ds) {
      log::Error("error configuring datasets", {{"error", ds.error()}});
    }
  }
  StoreConfigSummary();
  return Ok();
}

void Vyn::RefreshOverrides() {
  std::weak_ptr<Vyn> weak = weak_from_this();
  RunSingleFlight(
      overrides_chain_, "overrides",
      [weak]() -> Status {
        auto v = weak.lock();
        return v ? v->RefreshOverridesSync() : Ok();
      },
      "error refreshing overrides");
}

Status Vyn::UpdateLocalConfigOverrides(std::string_view raw_json, bool replace) {
  auto cfg = GetConfig();
  if (!cfg) return Failf("vyn not started");
  if (!opts_.overrides) return Failf("local overrides are not supported by this build");
  auto st = opts_.overrides->UpdateLocalOverrides(*cfg, raw_json, replace);
  // An unchanged override counts as success, as with remote overrides.
  if (!st && Is(st.error(), ErrOverrideUnchanged())) return Ok();
  return st;
}

// --- pause, resume, stop ------------------------------------------------------------

Status Vyn::Pause() {
  std::lock_guard l(run_mu_);
  // Only a running Vyn pauses; the paused event goes out before schedules stop, all under run_mu_.
  if (state_ != State::kRunning) return Ok();
  TriggerEvent(std::string(events::kRuntimePaused));
  log::Info("pausing all schedules");
  scheduler_->PauseAll();
  hal_->MuteNetworkChanges();
  store_->PauseNetworkDependencies();
  return Ok();
}

Status Vyn::Resume() {
  {
    std::lock_guard l(run_mu_);
    if (state_ != State::kRunning) return Ok();
    log::Info("resuming all schedules");
    scheduler_->ResumeAll();
    TriggerEvent(std::string(events::kRuntimeResumed));
    hal_->UnmuteNetworkChanges();
    store_->ResumeNetworkDependencies();
    cloud_->ResumeNetworkDependencies();
  }
  // Discovery is restarted after run_mu_ is released.
  ReloadServiceDiscoveryAsync();
  return Ok();
}

// Cancels the run context and every backoff chain, stops each monitor, then joins all tasks. Tasks
// are swapped out under the lock, so any task added later lands in a fresh list.
void Vyn::CancelAndJoin() {
  {
    std::lock_guard l(ctx_mu_);
    log::Info("cancelling vyn run context");
    cancel_();
  }
  if (token_chain_) token_chain_->Cancel();
  for (Chain* c : {&info_chain_, &overrides_chain_}) {
    std::lock_guard l(c->mu);
    if (c->backoff) c->backoff->Cancel();
  }
  // Collectors go first, each with its bounded wait, so none of them still
  // records when the store stops.
  {
    std::lock_guard l(monitors_mu_);
    const Context ctx = RunContext();
    // The run context is already cancelled here; Apply with no recipe stops each monitor but
    // leaves it in monitors_.
    for (auto& [key, m] : monitors_) (void)m->Apply(ctx, std::nullopt);
  }
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard l(tasks_mu_);
    tasks.swap(tasks_);
  }
  // One deadline covers all tasks: with join_timeout 5s and a first task taking 4s, the next gets
  // at most 1s, and once the deadline passes each later task gets 0ms.
  const auto deadline = std::chrono::steady_clock::now() + opts_.join_timeout;
  for (auto& t : tasks) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!t->Join(std::max(left, std::chrono::milliseconds(0)))) {
      log::Warn("vyn task did not stop in time", {{"task", t->Name()}});
    }
  }
}

// Repeat calls return at once; a never-started Vyn is only marked stopped.
Status Vyn::Stop() {
  std::lock_guard life(lifecycle_mu_);
  bool wasViewOnly = false;
  {
    std::lock_guard l(run_mu_);
    if (state_ == State::kStopped) return Ok();
    if (state_ == State::kConstructed) {
      state_ = State::kStopped;
      return Ok();
    }
    wasViewOnly = state_ == State::kViewOnly;
    state_ = State::kStopping;
  }
  {
    std::lock_guard c(ctx_mu_);
    // Cleared first so RunSingleFlight drops new refresh requests and Uptime reads zero.
    start_time_.reset();
  }
  discovery_->Stop();
  // A view-only Vyn already stopped hardware, scheduler and tasks in SetViewOnly.
  if (!wasViewOnly) {
    log::Info("stopping hardware listeners");
    hal_->Stop();
    log::Info("stopping scheduler");
    scheduler_->CloseAll();
    CancelAndJoin();
  }
  std::shared_ptr<logging::FlushingLogBuffer> remote;
  {
    std::lock_guard l(mu_);
    // Moved out under mu_ so no other path reaches the buffer after it closes.
    remote = std::move(remote_log_buffer_);
  }
  // The remote buffer's last flush still needs the cloud client.
  if (remote) remote->Close();
  cloud_->Stop();
  (void)store_->Stop();
  log::Info("vyn stopped, executed all shutdown tasks");
  {
    std::lock_guard l(run_mu_);
    state_ = State::kStopped;
  }
  std::lock_guard c(ctx_mu_);
  // Done is signalled only after the parts above have stopped.
  stop_done_cancel_();
  return Ok();
}

// Drops from running to view-only: hardware, scheduler, tasks and store stop, the cloud client
// switches to view-only and discovery keeps browsing. Any state other than running is left as is.
Status Vyn::SetViewOnly() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard l(run_mu_);
    if (state_ != State::kRunning) return Ok();
    state_ = State::kStopping;
    log::Info("stopping hardware listeners");
    hal_->Stop();
    cloud_->SetViewOnly();
    log::Info("stopping scheduler");
    scheduler_->CloseAll();
  }
  CancelAndJoin();
  {
    std::lock_guard lock(mu_);
    // A publishing config is re-applied with publish off and no old value, so the comparison
    // cannot skip it; Background is used because the run context is cancelled by now.
    if (discovery_cfg_ && discovery_cfg_->publish) {
      discovery_->Stop();
      auto browseOnly = *discovery_cfg_;
      browseOnly.publish = false;
      if (auto st = ApplyServiceDiscoveryLocked(std::nullopt, browseOnly, Context::Background(clock_)); !st) {
        log::Error("error applying requested service discovery config", {{"error", st.error()}});
      }
    }
  }
  (void)store_->Stop();
  std::lock_guard l(run_mu_);
  state_ = State::kViewOnly;
  return Ok();
}

// --- cloud commands --------------------------------------------------------------------

void Vyn::HandleCommand(const vyncloud::Command& cmd) { OnCommand(cmd); }

// Unknown command names are ignored without a log.
void Vyn::OnCommand(const vyncloud::Command& cmd) {
  const std::string& n = cmd.Name;
  if (n == "pauseVyn") {
    (void)Pause();
  } else if (n == "resumeVyn") {
    (void)Resume();
  } else if (n == "tempDatasets") {
    TempDatasetsCommand(cmd);
  } else if (n == "mqttReconnect") {
    cloud_->ReconnectMQTT(cmd);
  } else if (n == "refreshVynInfo") {
    RefreshVynInfo();
  } else if (n == "teleportRequest") {
    cloud_->TeleportVyn(cmd);
  } else if (n == "refreshOverrides") {
    RefreshOverrides();
  } else if (n == "triggerSpeedtest") {
    SpeedtestCommand(cmd);
  } else if (n == "teleportCandidate") {
    cloud_->TeleportCandidate(cmd);
  }
}

void Vyn::SpeedtestCommand(const vyncloud::Command& cmd) {
  auto it = cmd.AdditionalData.find("test_type");
  if (it == cmd.AdditionalData.end()) {
    log::Error("no test_type specified for speedtest command");
    return;
  }
  std::string key;
  // Only "content" and "top" are accepted; a command that needs an ack carries its ID in the event
  // data.
  if (it->second == "content") {
    key = events::kBandwidthContentRefresh;
  } else if (it->second == "top") {
    key = events::kBandwidthTopRefresh;
  } else {
    log::Error("invalid speedtest type", {{"type", it->second}});
    return;
  }
  BandwidthEventData data;
  if (cmd.AckRequired) data.CommandID = cmd.ID;
  TriggerEvent(key, data);
}

void Vyn::TempDatasetsCommand(const vyncloud::Command& cmd) {
  auto cfgIt = cmd.AdditionalData.find("datasets_config");
  if (cfgIt == cmd.AdditionalData.end()) {
    log::Error("missing temp datasets config");
    return;
  }
  // Starts as an error so a JSON value that is not an object is rejected; parse exceptions become
  // errors too.
  Result<config::Datasets> ds = Fail(Error::New("not an object"));
  try {
    auto j = nlohmann::ordered_json::parse(cfgIt->second);
    if (j.is_object()) ds = config::DatasetsFromJson(j);
  } catch (const std::exception& e) {
    ds = Fail(Error::New(e.what()));
  }
  if (!ds) {
    log::Error("failed to unmarshal temp datasets config", {{"error", ds.error()}});
    return;
  }
  auto stopIt = cmd.AdditionalData.find("stop");
  // Only the exact string "true" stops a push, matched by its URL; any other value adds one.
  if (stopIt != cmd.AdditionalData.end() && stopIt->second == "true") {
    if (ds->push.url.empty()) {
      log::Error("invalid temp datasets config: no push url to stop");
      return;
    }
    store_->RemoveTempDatasetPush(ds->push.url);
    return;
  }
  auto durIt = cmd.AdditionalData.find("duration");
  if (durIt == cmd.AdditionalData.end()) {
    log::Error("missing duration in temp datasets");
    return;
  }
  auto d = ParseDuration(durIt->second);
  if (!d) {
    log::Error("failed to parse temp duration", {{"error", d.error()}, {"duration", durIt->second}});
    return;
  }
  if (auto st = store_->AddTempDatasetPush(ds->push, *d); !st) {
    log::Error("failed to add temp datasets", {{"error", st.error()}});
    return;
  }
  bool vynit = false;
  bool nearby = false;
  // Matching names start measurements at once: "vynit" or a "vynit_" prefix triggers a vynit
  // measurement for the push duration, "nearby_ap" or its prefix a scan. Example: datasets
  // ["vynit_5m", "scores"] trigger only the vynit event.
  for (const auto& name : ds->push.datasets) {
    if (name == "vynit" || name.starts_with("vynit_")) vynit = true;
    if (name == "nearby_ap" || name.starts_with("nearby_ap_")) nearby = true;
  }
  if (vynit) TriggerEvent(std::string(events::kVynitMeasure), events::Result{{"duration", FormatDuration(*d)}});
  if (nearby) TriggerEvent(std::string(events::kNearbyAPScan));
}

}  // namespace vyn::sensor
