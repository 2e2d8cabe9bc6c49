/*
 * Provides the helpers the server tests use from outside the server: a command runner with bounded
 * time and captured output, temporary directories, a test PKI made with the openssl command line,
 * and raw plain and TLS client sockets on loopback. Run forks and execs a command, feeds optional
 * stdin through a non-blocking pipe, and polls stdout and stderr until both close or the deadline
 * kills the child. SharedPki builds two CAs and three leaf certificates once per process under a
 * mutex and gives every caller the same Pki, whose own TempDir keeps the files alive. RawConn and
 * RawTls use blocking sockets with each read bounded by poll and a deadline, so a test can send
 * arbitrary bytes and see how the server answers or closes.
 */
#include "sensor/pkg/httpx/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vyn::httpx::testutil {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until end, clamped at 0, so poll never gets a negative (infinite) timeout and
// callers can treat 0 as expired.
int RemainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

CommandResult Run(const std::vector<std::string>& argv, const std::string& stdin_data,
                  std::chrono::milliseconds limit) {
  CommandResult res;
  // Built before fork: the child may only exec.
  std::vector<char*> args;
  // execvp takes non-const char*; the strings are not modified.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 onto 0, 1 and 2 yields copies
  // without that flag, so only those survive exec. On failure res comes back unchanged.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return res;
  pid_t pid = fork();
  if (pid < 0) return res;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvp(args[0], args.data());
    // Reached only when exec failed; 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  // The parent closes the child's ends, so its reads see EOF once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  auto end = Clock::now() + limit;
  std::size_t written = 0;
  int in_fd = in[1];
  // With no input, stdin is closed at once so the child sees EOF and does not wait.
  if (stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // Non-blocking, so a large input cannot stall the loop while the child's output pipes fill up,
    // which would block both sides.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true, killed = false;
  char buf[65536];
  // Runs until both output pipes reach EOF; stdin is polled only while input remains.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int oi = -1, ei = -1, ii = -1;
    if (out_open) {
      fds[n] = {out[0], POLLIN, 0};
      oi = n++;
    }
    if (err_open) {
      fds[n] = {err[0], POLLIN, 0};
      ei = n++;
    }
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      ii = n++;
    }
    int ms = RemainingMs(end);
    // Deadline reached: the child is killed, and killed keeps exit_code from being set.
    if (ms == 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, static_cast<nfds_t>(n), ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any revents, hang-up included, triggers a read; a result of 0 or an error marks that pipe
    // closed.
    if (oi >= 0 && fds[oi].revents) {
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r <= 0) {
        out_open = false;
      } else {
        res.out.append(buf, static_cast<std::size_t>(r));
      }
    }
    if (ei >= 0 && fds[ei].revents) {
      ssize_t r = read(err[0], buf, sizeof buf);
      if (r <= 0) {
        err_open = false;
      } else {
        res.err.append(buf, static_cast<std::size_t>(r));
      }
    }
    if (ii >= 0 && fds[ii].revents) {
      // Writes as much as the pipe takes; the rest waits for the next POLLOUT.
      ssize_t w = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // Closing after the last byte gives the child EOF on stdin; a write error also ends the
      // input.
      if (w < 0 || written == stdin_data.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Reaps the child; exit_code is set only for a normal exit, not for a signal or a kill.
  waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  return res;
}

bool HaveProgram(const std::string& name) {
  // Uses the shell's command -v, so the name is looked up on PATH; exit 0 means it was found.
  return Run({"sh", "-c", "command -v " + name + " >/dev/null"}).exit_code == 0;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-httpx-XXXXXX").string();
  // mkdtemp replaces XXXXXX and creates the directory; on failure path_ stays empty and the
  // destructor removes nothing.
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removes the whole tree and ignores errors through the error_code.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& data) const {
  std::string p = File(name);
  std::ofstream f(p, std::ios::binary);
  // Binary mode writes the bytes unchanged; the path is returned whether or not the write
  // succeeded.
  f << data;
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // Copies the whole file; a file that cannot be opened gives an empty string.
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

Status OpenSsl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Run(argv);
  // The error carries the subcommand name and openssl's stderr.
  if (r.exit_code != 0) return Failf("openssl {} failed: {}", args.front(), r.err);
  return Ok();
}

Status MakeCa(const TempDir& d, const std::string& name, const std::string& cn) {
  // A self-signed P-256 CA with an unencrypted key (-nodes), valid for two days and marked as a CA
  // that may sign certificates.
  return OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  d.File(name + ".key"), "-out", d.File(name + ".crt"), "-subj", "/CN=" + cn, "-days", "2", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

Status MakeLeaf(const TempDir& d, const std::string& ca, const std::string& name, const std::string& cn,
                const std::string& ext) {
  // Extensions go through a file for -extfile. Then a key and a CSR are made, and the CSR is
  // signed by the named CA; -CAcreateserial creates the serial file on first use.
  auto ext_file = d.Write(name + ".ext", ext);
  if (auto s = OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        d.File(name + ".key"), "-out", d.File(name + ".csr"), "-subj", "/CN=" + cn});
      !s) {
    return s;
  }
  return OpenSsl({"x509", "-req", "-in", d.File(name + ".csr"), "-CA", d.File(ca + ".crt"), "-CAkey",
                  d.File(ca + ".key"), "-CAcreateserial", "-out", d.File(name + ".crt"), "-days", "2", "-extfile",
                  ext_file});
}

}  // namespace

Result<std::shared_ptr<const Pki>> SharedPki() {
  // Function statics: the first successful call builds the PKI and later calls return the same
  // pointer. A failed build is not stored, so the next call tries again.
  static std::mutex mu;
  static std::shared_ptr<const Pki> pki;
  std::lock_guard lock(mu);
  if (pki) return pki;
  auto p = std::make_shared<Pki>();
  // The files live in the Pki's own TempDir and last as long as the last shared_ptr to it.
  const auto& d = p->dir;
  const std::string server_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\n"
      "subjectAltName=IP:127.0.0.1,IP:::1\n";
  const std::string client_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth,serverAuth\n";
  // Every call in the list runs before any result is checked.
  for (auto s : {MakeCa(d, "ca", "Vyn Test CA"), MakeCa(d, "foreign-ca", "Foreign Test CA")}) {
    if (!s) return Fail(s.error());
  }
  // Both CAs exist by now. The foreign leaf has the same common name as the client leaf but a
  // different issuer, so only the chain tells them apart.
  for (auto s : {MakeLeaf(d, "ca", "server", "127.0.0.1", server_ext),
                 MakeLeaf(d, "ca", "client", "sensor-client-1", client_ext),
                 MakeLeaf(d, "foreign-ca", "foreign", "sensor-client-1", client_ext)}) {
    if (!s) return Fail(s.error());
  }
  p->ca_file = d.File("ca.crt");
  // Only CA and server material is loaded as PEM; the client and foreign leaves are needed only as
  // files for curl and nghttp.
  p->ca_pem = ReadFile(p->ca_file);
  p->server_cert_file = d.File("server.crt");
  p->server_key_file = d.File("server.key");
  p->server_cert_pem = ReadFile(p->server_cert_file);
  p->server_key_pem = ReadFile(p->server_key_file);
  p->client_cert_file = d.File("client.crt");
  p->client_key_file = d.File("client.key");
  p->foreign_cert_file = d.File("foreign.crt");
  p->foreign_key_file = d.File("foreign.key");
  pki = p;
  return pki;
}

// --- RawConn -------------------------------------------------------------------

Result<std::unique_ptr<RawConn>> RawConn::Dial(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    return Failf("connect: {}", std::strerror(e));
  }
  return std::unique_ptr<RawConn>(new RawConn(fd));
}

RawConn::~RawConn() { close(fd_); }

bool RawConn::Send(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // With MSG_NOSIGNAL, a socket closed by the peer returns an error instead of raising SIGPIPE;
    // partial sends loop until everything is out.
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void RawConn::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

std::string RawConn::ReadAll(std::chrono::milliseconds limit, std::size_t max) {
  std::string out;
  auto end = Clock::now() + limit;
  char buf[65536];
  // Stops at max bytes, EOF, an error or the deadline; whatever was read is returned in every
  // case.
  while (out.size() < max) {
    pollfd p{fd_, POLLIN, 0};
    int ms = RemainingMs(end);
    if (ms == 0 || poll(&p, 1, ms) <= 0) break;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawConn::ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
  std::string out;
  auto end = Clock::now() + limit;
  char buf[4096];
  // Searches the whole buffer after each read, so the result may run past text; on timeout it is
  // returned without text.
  while (out.find(text) == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    int ms = RemainingMs(end);
    if (ms == 0 || poll(&p, 1, ms) <= 0) break;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool RawConn::ClosedWithin(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ms = RemainingMs(end);
    // The deadline passing with no close gives false. Data that arrives is read and discarded; EOF
    // or a recv error counts as closed.
    if (ms == 0 || poll(&p, 1, ms) <= 0) return false;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// --- RawTls ----------------------------------------------------------------------

struct RawTls::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // Freed in reverse order of creation.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
};

Result<std::unique_ptr<RawTls>> RawTls::Dial(std::uint16_t port, const std::string& alpn) {
  auto t = std::unique_ptr<RawTls>(new RawTls());
  t->impl_ = std::make_unique<Impl>();
  auto& i = *t->impl_;
  i.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If connect fails, t is destroyed and Impl closes the socket.
  if (connect(i.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Failf("connect: {}", std::strerror(errno));
  i.ctx = SSL_CTX_new(TLS_client_method());
  // No certificate check: this client only sends raw HTTP/2 bytes.
  SSL_CTX_set_verify(i.ctx, SSL_VERIFY_NONE, nullptr);
  std::string wire;
  // ALPN wire format puts a length byte before each name, so h2 becomes the byte 2 followed by h2.
  wire.push_back(static_cast<char>(alpn.size()));
  wire += alpn;
  SSL_CTX_set_alpn_protos(i.ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  i.ssl = SSL_new(i.ctx);
  SSL_set_fd(i.ssl, i.fd);
  if (SSL_connect(i.ssl) != 1) {
    // Clears OpenSSL's per-thread error queue so a failed handshake leaves no errors behind for
    // later calls.
    ERR_clear_error();
    return Failf("TLS handshake failed");
  }
  return t;
}

RawTls::~RawTls() = default;

std::string RawTls::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(impl_->ssl, &p, &n);
  // Empty when the server selected no protocol.
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

bool RawTls::Send(const std::string& data) {
  // A single SSL_write; true only when it took every byte.
  return SSL_write(impl_->ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

std::string RawTls::ReadAll(std::chrono::milliseconds limit) {
  std::string out;
  auto end = Clock::now() + limit;
  char buf[16384];
  for (;;) {
    // Bytes OpenSSL has already decrypted are invisible to poll, so poll only when none are
    // pending.
    if (SSL_pending(impl_->ssl) == 0) {
      pollfd p{impl_->fd, POLLIN, 0};
      int ms = RemainingMs(end);
      if (ms == 0 || poll(&p, 1, ms) <= 0) break;
    }
    int n = SSL_read(impl_->ssl, buf, sizeof buf);
    // A close or error ends reading, and the error queue is cleared.
    if (n <= 0) {
      ERR_clear_error();
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace vyn::httpx::testutil
