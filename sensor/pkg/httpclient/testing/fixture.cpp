#include "sensor/pkg/httpclient/testing/fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "sensor/pkg/httpclient/client.h"

extern char** environ;

namespace vyn::httpclient::testpeer {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

bool HaveProgram(const std::string& name) { return Shell("command -v " + name); }

vyn::Result<std::shared_ptr<const TestPKI>> SharedPKI() {
  static std::mutex mu;
  static std::shared_ptr<const TestPKI> made;
  std::lock_guard lock(mu);
  if (made) return made;
  char tmpl[] = "/tmp/vyn-httpclient-pki-XXXXXX";
  if (!::mkdtemp(tmpl)) return Failf("mkdtemp failed");
  auto pki = std::make_shared<TestPKI>();
  pki->dir = tmpl;
  const std::string d = pki->dir;
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  bool ok = Shell("cd " + d + " && openssl req -x509 " + ec +
                  " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Vyn Test CA'") &&
            Shell("cd " + d + " && openssl req -x509 " + ec +
                  " -keyout other.key -out other.pem -days 2 -subj '/CN=Other CA'") &&
            Shell("cd " + d + " && openssl req " + ec + " -keyout leaf.key -out leaf.csr -subj '/CN=127.0.0.1'") &&
            Shell("cd " + d +
                  " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
                  "extendedKeyUsage=serverAuth\\n' > leaf.ext && openssl x509 -req -in leaf.csr -CA ca.pem "
                  "-CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext");
  if (!ok) return Failf("openssl failed to make the test PKI");
  pki->caFile = d + "/ca.pem";
  pki->caPEM = ReadFile(pki->caFile);
  pki->otherCAPEM = ReadFile(d + "/other.pem");
  pki->certFile = d + "/leaf.pem";
  pki->keyFile = d + "/leaf.key";
  pki->certPEM = ReadFile(pki->certFile);
  pki->keyPEM = ReadFile(pki->keyFile);
  made = pki;
  // The keys live only as long as the test process.
  static std::string cleanup = "rm -rf '" + d + "'";
  std::atexit([] { std::system(cleanup.c_str()); });
  return made;
}

vyn::Result<std::unique_ptr<SpeedServer>> SpeedServer::Start(Options options) {
  std::vector<std::string> argv = {"node", VYN_HTTPCLIENT_SPEED_SERVER_JS};
  if (options.tls) {
    auto pki = SharedPKI();
    if (!pki) return Fail(pki.error());
    argv.insert(argv.end(), {"--cert", (*pki)->certFile, "--key", (*pki)->keyFile});
    if (options.h2) argv.push_back("--h2");
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Failf("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Failf("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Failf("cannot start node: {}", std::strerror(rc));
  }
  std::unique_ptr<SpeedServer> s(new SpeedServer());
  s->pid_ = pid;
  s->stdin_ = in[1];
  s->tls_ = options.tls;
  // The first line on stdout names the port.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t k = ::read(out[0], buf, sizeof buf);
    if (k <= 0) break;
    line.append(buf, static_cast<size_t>(k));
  }
  ::close(out[0]);
  auto j = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (j.is_discarded() || !j.contains("port")) return Failf("speed server did not start: {:?}", line);
  s->port_ = j["port"].get<int>();
  return s;
}

SpeedServer::~SpeedServer() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string SpeedServer::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

nlohmann::json SpeedServer::Fetch(const std::string& path) const {
  auto opts = httpclient::Options::API();
  opts.skipVerify = true;
  opts.http11Only = true;
  auto client = Client::New(opts);
  if (!client) return {};
  auto r = (*client)->Get(Context::Background(), BaseURL() + path);
  if (!r) return {};
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

nlohmann::json SpeedServer::Stats() const { return Fetch("/stats"); }
void SpeedServer::Reset() const { Fetch("/reset"); }

}  // namespace vyn::httpclient::testpeer
