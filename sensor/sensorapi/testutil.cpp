/*
 * Test doubles for the sensor API server. FakeBackend answers from public fields the tests set
 * directly (info, records, data_api, errors to inject), taking mu around most reads and writes,
 * and it records triggered events for later checks. TokenSigner makes a P-256 key with the openssl
 * command line, exports the public PEM the server is given, and signs claim sets into compact JWS
 * tokens whose DER signatures are converted to fixed-width r||s. FreePort asks the OS for an
 * unused loopback TCP port.
 */
#include "sensor/sensorapi/testutil.h"

#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sensor/sensorapi/jwt.h"

namespace vyn::sensorapi::testutil {

VynInfo FakeBackend::GetVynInfo() {
  std::lock_guard lock(mu);
  return info;
}

// Every call is counted, including ones that fail because a refresh is marked in progress.
Status FakeBackend::RefreshVynInfo(const Context&) {
  ++refreshes;
  if (refresh_in_progress) return Fail(ErrVynRefreshInProgress());
  return Ok();
}

Status FakeBackend::UpdateLocalOverrides(std::string_view body) {
  // Parses without exceptions; a body that is not JSON fails and leaves the stored overrides
  // unchanged.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Failf("invalid overrides");
  std::lock_guard lock(mu);
  overrides = std::string(body);
  return Ok();
}

std::optional<DataApiSettings> FakeBackend::DataApi() {
  std::lock_guard lock(mu);
  return data_api;
}

Result<Json> FakeBackend::Summary() {
  std::lock_guard lock(mu);
  return summary;
}

// Echoes each requested key with a fixed timestamp and value.
Result<Json> FakeBackend::Discrete(const std::vector<std::string>& keys) {
  Json arr = Json::array();
  for (const auto& k : keys) arr.push_back(Json{{"key", k}, {"timestamp", 1}, {"value", "v"}});
  return arr;
}

Status FakeBackend::PostDiscrete(const std::string& key, std::string_view body) {
  // The key "broken" simulates a storage failure.
  if (key == "broken") return Failf("failed to store discrete value");
  if (body.empty()) return Failf("invalid discrete value");
  return Ok();
}

// Keeps only records newer than after_ms. For example, with records at 100 and 200 and after_ms
// 100, only the record at 200 is returned.
Result<std::vector<DatasetRecord>> FakeBackend::RecordsCreatedAfter(const std::string& dataset, std::int64_t after_ms,
                                                                    bool anonymise) {
  std::lock_guard lock(mu);
  auto it = records.find(dataset);
  if (it == records.end()) return Failf("dataset not found: {}", dataset);
  std::vector<DatasetRecord> out;
  for (const auto& r : it->second) {
    if (r.created_ms <= after_ms) continue;
    DatasetRecord copy = r;
    // Anonymising marks copies only; the stored records stay as they are.
    if (anonymise) copy.json["anonymised"] = true;
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // Returns 0 once all bytes have been handed out, signalling the end of the data.
    std::size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};
}  // namespace

Result<std::unique_ptr<ByteReader>> FakeBackend::OpenRange(const std::string& dataset, std::int64_t, std::int64_t,
                                                           ExportFormat, bool) {
  std::lock_guard lock(mu);
  if (range_error) return Fail(range_error);
  // An injected range_error takes precedence over the dataset check.
  if (!records.contains(dataset)) return Failf("dataset {} not found", dataset);
  return std::unique_ptr<ByteReader>(new StringReader(range_data));
}

Result<std::string> FakeBackend::TriggerEvent(const std::string& key, const Json& data) {
  std::lock_guard lock(mu);
  triggered.emplace_back(key, data);
  // Ends with the number of triggered events modulo 10, so the third event gets suffix 3 and the
  // tenth gets 0.
  return std::string("0190c2a0-0000-7000-8000-00000000000") + std::to_string(triggered.size() % 10);
}

Status FakeBackend::ApplyDeploymentToken(const Context&, const std::string&) {
  std::lock_guard lock(mu);
  if (deployment_error) return Fail(deployment_error);
  return Ok();
}

Result<std::shared_ptr<TokenSigner>> TokenSigner::New() {
  auto s = std::make_shared<TokenSigner>();
  // The key lives in the signer's own directory, and Sign reads it from there on every call.
  s->key_file_ = s->dir_.File("jwt.key");
  auto r =
      httpx::testutil::Run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", s->key_file_});
  if (r.exit_code != 0) return Failf("openssl ecparam: {}", r.err);
  r = httpx::testutil::Run({"openssl", "ec", "-in", s->key_file_, "-pubout"});
  if (r.exit_code != 0) return Failf("openssl ec: {}", r.err);
  s->public_pem_ = r.out;
  return s;
}

Result<std::string> TokenSigner::Sign(const nlohmann::json& claims, const nlohmann::json& header) const {
  // The signing input is the base64url header and claims joined by a dot; it is also the first two
  // parts of the token.
  std::string input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
  auto r = httpx::testutil::Run({"openssl", "dgst", "-sha256", "-sign", key_file_}, input);
  if (r.exit_code != 0) return Failf("openssl dgst: {}", r.err);
  // DER ECDSA-Sig-Value → the JWS form r||s.
  const auto* p = reinterpret_cast<const unsigned char*>(r.out.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(r.out.size()));
  if (sig == nullptr) return Failf("bad DER signature from openssl");
  unsigned char raw[64];
  // Left-pads with zeros, so a short r or s still fills exactly 32 bytes.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return input + "." + Base64UrlEncode(std::string_view(reinterpret_cast<char*>(raw), 64));
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace vyn::sensorapi::testutil
