#include "sensor/app/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "sensor/pkg/hardware/fake_hardware.h"
#include "shared/config/options.h"

namespace vyn::app {
namespace {

namespace fs = std::filesystem;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// GET over plain HTTP on 127.0.0.1; the raw answer.
std::string Get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(AppTest, LoopbackModeKeepsEverythingOnThisMachine) {
  const fs::path dir = fs::temp_directory_path() / ("vyn_app_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ProcessEnv env;
  const int sensor_port = FreePort();
  const int local_port = FreePort();
  env.Set("VYN_SENSOR_API_PORT", std::to_string(sensor_port));
  env.Set("VYN_LOCAL_API_PORT", std::to_string(local_port));
  env.Set("VYN_CLOUD_HOST", "127.0.0.1:9");

  Options o;
  o.Loopback = true;
  o.DataDir = dir;
  o.Env = &env;
  o.ConfigureLoggers = false;
  o.Hardware = std::make_shared<hardware::FakeHardware>();
  auto app = NewApp(Context::Background(), o);
  ASSERT_TRUE(app.has_value()) << app.error().Message();

  const config::ConfigData data = (*app)->Config()->GetData();
  ASSERT_TRUE(data.vynEndpoint.has_value());
  EXPECT_EQ(data.vynEndpoint->Address(), "127.0.0.1:" + std::to_string((*app)->SensorPort()));
  EXPECT_FALSE(data.serviceDiscovery.has_value());
  EXPECT_FALSE(data.logging.remoteLogging.enabled);
  auto rc = config::OptionsAs<config::ResponseCollectorConfig>(data.recipes.at("response").collector.options);
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->internet.pingerURLs, std::vector<std::string>{"icmp://127.0.0.1"});
  EXPECT_TRUE(rc->firstHop.isDisabled);

  // The data stays under the given directory.
  EXPECT_TRUE(fs::exists(dir / ".config" / "vyn"));
  EXPECT_TRUE(fs::exists(dir / ".config" / "vyn" / "vynstore"));

  // The summary is served on the local API, on 127.0.0.1.
  EXPECT_EQ((*app)->LocalAPIPort(), local_port);
  const std::string answer = Get(local_port, "/api/v1/summary");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"version\":\"2.0.0\""), std::string::npos) << answer;

  auto d = (*app)->Vyn()->Store()->Discrete({"measure_endpoint"});
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 1u);
  ASSERT_NE((*d)[0].Value, nullptr);
  EXPECT_EQ((*d)[0].Value->Value(), "127.0.0.1:" + std::to_string((*app)->SensorPort()));

  ASSERT_TRUE((*app)->Stop().has_value());
  ASSERT_TRUE((*app)->Stop().has_value());
  EXPECT_EQ(Get(local_port, "/api/v1/summary"), "");
  app->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vyn::app
