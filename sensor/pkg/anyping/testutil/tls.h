// Test support: a throw-away CA and a server certificate for 127.0.0.1,
// made with the openssl command at run time.
#pragma once

#include <string>

namespace vyn::anyping::testutil {

struct TestPKI {
  std::string dir;         // holds every file below
  std::string caPEM;       // the CA certificate
  std::string otherCAPEM;  // an unrelated CA
  std::string certFile;    // server certificate (IP SAN 127.0.0.1), signed by the CA
  std::string keyFile;
  bool ok = false;
};

// Creates a fresh directory under /tmp; empty ok when openssl failed.
TestPKI MakeTestPKI();

std::string ReadFile(const std::string& path);

}  // namespace vyn::anyping::testutil
