#include "sensor/pkg/anyping/testutil/tls.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sensor/pkg/base/testutil/netns.h"

namespace vyn::anyping::testutil {

using vyn::testutil::Shell;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TestPKI MakeTestPKI() {
  TestPKI pki;
  char tmpl[] = "/tmp/vyn-pki-XXXXXX";
  if (!::mkdtemp(tmpl)) return pki;
  pki.dir = tmpl;
  const std::string d = pki.dir;
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  bool ok = Shell("cd " + d + " && openssl req -x509 " + ec +
                  " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Vyn Test CA'") &&
            Shell("cd " + d + " && openssl req -x509 " + ec +
                  " -keyout other.key -out other.pem -days 2 -subj '/CN=Other CA'") &&
            Shell("cd " + d + " && openssl req " + ec + " -keyout leaf.key -out leaf.csr -subj '/CN=127.0.0.1'") &&
            Shell("cd " + d +
                  " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
                  "extendedKeyUsage=serverAuth\\n' > leaf.ext && openssl x509 -req -in leaf.csr -CA ca.pem "
                  "-CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext");
  if (!ok) return pki;
  pki.caPEM = ReadFile(d + "/ca.pem");
  pki.otherCAPEM = ReadFile(d + "/other.pem");
  pki.certFile = d + "/leaf.pem";
  pki.keyFile = d + "/leaf.key";
  pki.ok = !pki.caPEM.empty();
  return pki;
}

}  // namespace vyn::anyping::testutil
