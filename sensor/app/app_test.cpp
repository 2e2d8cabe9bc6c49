#include "sensor/app/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/file.h"
#include "sensor/pkg/hardware/fake_hardware.h"
#include "sensor/pkg/httpclient/client.h"
#include "sensor/sensorapi/testutil.h"
#include "shared/config/options.h"

namespace vyn::app {
namespace {

namespace fs = std::filesystem;

using sensorapi::testutil::FreePort;

// GET over plain HTTP on 127.0.0.1; the raw answer.
std::string Get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // On a refused connection, as after Stop, nothing is read and the empty string is returned.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    // Connection: close makes the server end the stream after its answer, so the recv loop below
    // stops at end-of-file instead of waiting.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A loopback app with its data under dir, APIs on ports of its own and the
// cloud pointed at a closed port.
Options LoopbackOptions(const fs::path& dir, ProcessEnv& env, int localPort) {
  // The sensor API port is picked fresh here and read back later through SensorPort; the local
  // port comes from the caller because the test must reach the summary on it.
  env.Set("VYN_SENSOR_API_PORT", std::to_string(FreePort()));
  env.Set("VYN_LOCAL_API_PORT", std::to_string(localPort));
  env.Set("VYN_CLOUD_HOST", "127.0.0.1:9");
  Options o;
  o.Loopback = true;
  o.DataDir = dir;
  o.Env = &env;
  o.ConfigureLoggers = false;
  o.Hardware = std::make_shared<hardware::FakeHardware>();
  return o;
}

TEST(AppTest, LoopbackModeKeepsEverythingOnThisMachine) {
  // The process id in the name keeps concurrent test processes apart; remove_all clears what an
  // earlier run with the same id left behind.
  const fs::path dir = fs::temp_directory_path() / ("vyn_app_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ProcessEnv env;
  const int local_port = FreePort();
  auto app = NewApp(Context::Background(), LoopbackOptions(dir, env, local_port));
  ASSERT_TRUE(app.has_value()) << app.error().Message();

  const config::ConfigData data = (*app)->Config()->GetData();
  ASSERT_TRUE(data.vynEndpoint.has_value());
  EXPECT_EQ(data.vynEndpoint->Address(), "127.0.0.1:" + std::to_string((*app)->SensorPort()));
  EXPECT_FALSE(data.serviceDiscovery.has_value());
  EXPECT_FALSE(data.logging.remoteLogging.enabled);
  // at() throws if there is no response recipe, and OptionsAs yields null when the options are not
  // a ResponseCollectorConfig, hence the ASSERT before use.
  auto rc = config::OptionsAs<config::ResponseCollectorConfig>(data.recipes.at("response").collector.options);
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->internet.pingerURLs, std::vector<std::string>{"icmp://127.0.0.1"});
  EXPECT_TRUE(rc->firstHop.isDisabled);

  // The data stays under the given directory.
  EXPECT_TRUE(fs::exists(dir / ".config" / "vyn"));
  // With DataDir set, the configuration and the store both land under .config/vyn inside the given
  // directory.
  EXPECT_TRUE(fs::exists(dir / ".config" / "vyn" / "vynstore"));

  // The summary is served on the local API, on 127.0.0.1.
  EXPECT_EQ((*app)->LocalAPIPort(), local_port);
  const std::string answer = Get(local_port, "/api/v1/summary");
  // rfind at position 0 checks that the answer begins with the status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"version\":\"2.0.0\""), std::string::npos) << answer;

  // The store must hold exactly one measure_endpoint value, and it must equal the endpoint in the
  // configuration.
  auto d = (*app)->Vyn()->Store()->Discrete({"measure_endpoint"});
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 1u);
  ASSERT_NE((*d)[0].Value, nullptr);
  EXPECT_EQ((*d)[0].Value->Value(), "127.0.0.1:" + std::to_string((*app)->SensorPort()));

  // Stop is called twice to show that it is idempotent; both calls must succeed.
  ASSERT_TRUE((*app)->Stop().has_value());
  ASSERT_TRUE((*app)->Stop().has_value());
  // Once the local listener is closed, Get cannot connect and returns "".
  EXPECT_EQ(Get(local_port, "/api/v1/summary"), "");
  // reset destroys the App before its data directory is removed.
  app->reset();
  fs::remove_all(dir);
}

TEST(AppTest, LoopbackAccessFileAdmitsOnlyItsHolder) {
  const fs::path dir = fs::temp_directory_path() / ("vyn_app_access_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ProcessEnv env;
  auto app = NewApp(Context::Background(), LoopbackOptions(dir, env, FreePort()));
  ASSERT_TRUE(app.has_value()) << app.error().Message();

  const fs::path file = dir / ".config" / "vyn" / std::string(kLoopbackAccessFile);
  EXPECT_EQ((*app)->LoopbackAccessPath(), file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, which must be owner read and write alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = ReadFile(file);
  ASSERT_TRUE(text.has_value());
  const auto access = nlohmann::json::parse(*text);
  EXPECT_EQ(access["port"], (*app)->SensorPort());
  // The one certificate serves as the server identity and the trusted client identity, so the same
  // PEM is pinned below and presented by the holder cases.
  const std::string cert = access["certificate"], key = access["key"];
  // A fresh identity is a valid certificate, but it is not the one the sensor trusts.
  auto foreign = MakeLoopbackIdentity();
  ASSERT_TRUE(foreign.has_value());

  const std::string base = "https://127.0.0.1:" + std::to_string((*app)->SensorPort());
  struct Case {
    std::string name;
    std::string clientCert, clientKey;
    std::string method, path;
    int status;  // 0: refused before any answer
    std::string body;
  } cases[] = {
      {"holder reads the device", cert, key, "GET", "/api/v1/device", 200, ""},
      // Export stamps come from the request: ones beyond the clock's range
      // are clamped, not overflowed.
      {"holder exports with stamps beyond the clock", cert, key, "GET",
       "/api/v3/datasets/scores_1s.jsonl/range?start=-9223372036854775807&end=9223372036854775807", 200, ""},
      {"holder starts a content test", cert, key, "POST", "/api/v1/events/bandwidth.content.refresh/trigger", 200,
       "eventID"},
      // The grant covers the two speed tests on the v1 route, nothing else
      // that asks for a member.
      {"holder, another trigger", cert, key, "POST", "/api/v1/events/nearby_ap.scan/trigger", 403, ""},
      {"holder, v2 trigger", cert, key, "POST", "/api/v2/events/bandwidth.top.refresh/trigger", 403, ""},
      {"no client certificate", "", "", "GET", "/api/v1/summary", 401, "Valid client certificate required"},
      {"no client certificate, trigger", "", "", "POST", "/api/v1/events/bandwidth.top.refresh/trigger", 401,
       "Valid client certificate required"},
      {"another self-signed certificate", foreign->certificate_pem, foreign->key_pem, "POST",
       "/api/v1/events/bandwidth.top.refresh/trigger", 0, ""},
  };
  for (const auto& c : cases) {
    httpclient::Options ho = httpclient::Options::API();
    // Every case pins the sensor's certificate, so cases differ only in the client identity and
    // the request.
    ho.pinnedServerCertPEM = cert;
    ho.clientCertPEM = c.clientCert;
    ho.clientKeyPEM = c.clientKey;
    ho.requestTimeout = std::chrono::seconds(10);
    auto client = httpclient::Client::New(ho);
    ASSERT_TRUE(client.has_value()) << c.name << ": " << client.error().Message();
    httpclient::Request req;
    req.method = c.method;
    req.url = base + c.path;
    if (c.method == "POST") req.body = std::string();
    auto r = (*client)->Do(Context::Background(), req);
    // For a refused case, a transport error or any non-200 status passes; only a 200 answer counts
    // as a failure.
    if (c.status == 0) {
      EXPECT_FALSE(r.has_value() && r->status == 200) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    // An empty expected body always matches, because find of an empty string returns 0.
    EXPECT_NE(r->body.find(c.body), std::string::npos) << c.name << ": " << r->body;
  }

  ASSERT_TRUE((*app)->Stop().has_value());
  // Stop removes the access file and clears the path reported for it.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE((*app)->LoopbackAccessPath().empty());
  app->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vyn::app
