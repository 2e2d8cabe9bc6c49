// Test peers for HTTP client code: a throw-away PKI made with the openssl
// tool at run time, and the Node.js speed server (speed_server.js) started
// on 127.0.0.1 with an ephemeral port. Loopback only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/error.h"

namespace vyn::httpclient::testpeer {

struct TestPKI {
  std::string dir;
  std::string caFile, caPEM;      // the CA that signed the server certificate
  std::string otherCAPEM;         // an unrelated CA
  std::string certFile, keyFile;  // server certificate for IP 127.0.0.1 and "localhost"
  std::string certPEM, keyPEM;    // the same, as text
};

// Made once per process; the keys stay in a private temporary directory.
vyn::Result<std::shared_ptr<const TestPKI>> SharedPKI();

bool HaveProgram(const std::string& name);

class SpeedServer {
 public:
  struct Options {
    bool tls = true;
    // Offer HTTP/2 next to HTTP/1.1 (ALPN).
    bool h2 = false;
  };
  static vyn::Result<std::unique_ptr<SpeedServer>> Start(Options options);
  static vyn::Result<std::unique_ptr<SpeedServer>> Start() { return Start(Options{}); }
  ~SpeedServer();
  SpeedServer(const SpeedServer&) = delete;
  SpeedServer& operator=(const SpeedServer&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http).
  std::string BaseURL() const;
  // What the server saw since the last Reset (see speed_server.js).
  nlohmann::json Stats() const;
  void Reset() const;

 private:
  SpeedServer() = default;
  nlohmann::json Fetch(const std::string& path) const;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  bool tls_ = true;
};

}  // namespace vyn::httpclient::testpeer
