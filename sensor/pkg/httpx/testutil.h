// Test helpers for HTTP code: real client programs, a throw-away PKI made
// with the openssl tool, and raw sockets for malformed input. Loopback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sensor/pkg/base/error.h"

namespace vyn::httpx::testutil {

struct CommandResult {
  int exit_code = -1;  // -1 when it could not run or was killed on time-out
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with the arguments, feeding stdin_data,
// and kills it after the time limit.
CommandResult Run(const std::vector<std::string>& argv, const std::string& stdin_data = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// True when the program is on PATH.
bool HaveProgram(const std::string& name);

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& data) const;

 private:
  std::string path_;
};

// A CA with a server certificate for 127.0.0.1 and client certificates, plus
// a foreign CA whose client certificate must be refused. Everything is made
// at run time; keys never leave the temporary directory.
struct Pki {
  TempDir dir;
  std::string ca_pem, ca_file;
  std::string server_cert_pem, server_key_pem, server_cert_file, server_key_file;
  std::string client_cert_file, client_key_file;    // CN "sensor-client-1"
  std::string foreign_cert_file, foreign_key_file;  // CN "sensor-client-1" from another CA
};
// Made once per process (a few openssl runs).
Result<std::shared_ptr<const Pki>> SharedPki();

std::string ReadFile(const std::string& path);

// A blocking loopback TCP connection for hand-made requests.
class RawConn {
 public:
  static Result<std::unique_ptr<RawConn>> Dial(std::uint16_t port);
  ~RawConn();
  bool Send(const std::string& data);
  void ShutdownWrite();
  // Reads until the peer closes, limit bytes arrive or the time is up.
  std::string ReadAll(std::chrono::milliseconds limit, std::size_t max = 1 << 20);
  // Reads until text appears (returns what was read so far either way).
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit);
  // True when the peer closed (or reset) within the limit.
  bool ClosedWithin(std::chrono::milliseconds limit);

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  int fd_;
};

// A blocking TLS client (trusting anything) with an ALPN offer, for raw
// HTTP/2 frames.
class RawTls {
 public:
  static Result<std::unique_ptr<RawTls>> Dial(std::uint16_t port, const std::string& alpn);
  ~RawTls();
  std::string Alpn() const;
  bool Send(const std::string& data);
  // Reads until the peer closes or the time is up.
  std::string ReadAll(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::httpx::testutil
