// Test helpers: a Backend with in-memory state, and ES256 tokens signed by
// the openssl tool with a key pair made at run time.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/pkg/httpx/testutil.h"
#include "sensor/sensorapi/backend.h"

namespace vyn::sensorapi::testutil {

// Backend whose answers come from public fields, so a test sets the state it needs before a call
// and reads fields back afterwards; the inline overrides return the field as it stands.
class FakeBackend : public Backend {
 public:
  std::mutex mu;
  VynInfo info;
  DeviceInfo device{"test-host", "Test Host", "Debian 12", 2, "Test CPU", "", 1 << 30};
  // Returned by StartTimeMs as is; set it to std::nullopt to model a backend with no start time.
  std::optional<std::int64_t> start_ms = 1'700'000'000'000;
  bool embedded = false;
  bool has_config = true;
  bool measure_enabled = true;
  // Returned through DataApi; std::nullopt stands for a backend without data API settings.
  std::optional<DataApiSettings> data_api = DataApiSettings{{"scores_1m"}, std::nullopt, ""};
  Json summary = Json{{"vyn_score", {{"display", 87}}}};
  std::vector<std::string> logs = {"line one", "line two"};
  std::map<std::string, std::vector<std::string>> ui_values = {{"vyn.endpoint", {"https://127.0.0.1:7443"}}};
  std::string overrides;
  // Records per dataset, in creation order.
  std::map<std::string, std::vector<DatasetRecord>> records;
  std::vector<std::pair<std::string, Json>> triggered;
  std::string range_data = "[]";
  Error range_error;
  std::int64_t open_window_ms = 0;
  Error deployment_error;
  std::atomic<int> refreshes{0};
  // Counts calls to RefreshVynInfoAndOverridesAsync, which does nothing else; atomic so a test can
  // read it from another thread.
  std::atomic<int> async_refreshes{0};
  bool refresh_in_progress = false;

  VynInfo GetVynInfo() override;
  Status RefreshVynInfo(const Context& ctx) override;
  void RefreshVynInfoAndOverridesAsync() override { ++async_refreshes; }
  Result<DeviceInfo> GetDeviceInfo() override { return device; }
  std::optional<std::int64_t> StartTimeMs() override { return start_ms; }
  bool IsEmbedded() override { return embedded; }
  // A fixed version string, independent of every field.
  std::string Version() override { return "1.2.3-test"; }
  bool HasConfig() override { return has_config; }
  std::map<std::string, std::vector<std::string>> GetUIValues() override { return ui_values; }
  Status UpdateLocalOverrides(std::string_view body) override;
  bool MeasureServerEnabled() override { return measure_enabled; }
  std::optional<DataApiSettings> DataApi() override;
  Result<Json> Summary() override;
  Result<Json> Discrete(const std::vector<std::string>& keys) override;
  Status PostDiscrete(const std::string& key, std::string_view body) override;
  Result<std::vector<DatasetRecord>> RecordsCreatedAfter(const std::string& dataset, std::int64_t after_ms,
                                                         bool anonymise) override;
  Result<std::unique_ptr<ByteReader>> OpenRange(const std::string& dataset, std::int64_t start_ms, std::int64_t end_ms,
                                                ExportFormat format, bool gzip) override;
  std::int64_t OpenWindowStartMs() override { return open_window_ms; }
  // A fixed catalog with one dataset, regardless of what data_api or records hold.
  Result<Json> Catalog() override { return Json{{"datasets", Json::array({"scores_1m"})}}; }
  Result<std::string> TriggerEvent(const std::string& key, const Json& data) override;
  std::vector<std::string> Logs() override { return logs; }
  Status ApplyDeploymentToken(const Context& ctx, const std::string& token) override;
};

// An ES256 key pair (P-256) made with openssl, and tokens signed with it.
class TokenSigner {
 public:
  // Factory that creates the key pair; a failure comes back in the Result instead of a half-built
  // signer.
  static Result<std::shared_ptr<TokenSigner>> New();
  const std::string& PublicPem() const { return public_pem_; }
  // header.claims.signature; the header defaults to {"alg":"ES256","typ":"JWT"}.
  Result<std::string> Sign(const nlohmann::json& claims,
                           const nlohmann::json& header = {{"alg", "ES256"}, {"typ", "JWT"}}) const;

 private:
  // Declared before key_file_ and public_pem_, so it is constructed first and destroyed last.
  httpx::testutil::TempDir dir_;
  std::string key_file_;
  std::string public_pem_;
};

// A free loopback TCP port (racy, fine for tests).
int FreePort();

}  // namespace vyn::sensorapi::testutil
