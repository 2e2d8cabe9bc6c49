// A scripted test server for the UDP capacity test, on loopback only.
//
// The server owns a control socket. Each client (a distinct source address
// on the control socket) gets a Session with a test socket of its own, and
// the test's handler runs the session on a thread of its own: it answers
// setup and activation requests with whatever codes and values the test
// wants, then plays loads, statuses, stop codes or silence. Helpers cover
// the usual scripts (a paced downstream load, an upstream responder that
// counts load and reports sub-intervals) for the end-to-end tests and the
// benchmark; everything else is written out in the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sensor/pkg/udpst/addr.h"
#include "sensor/pkg/udpst/pdu.h"

namespace vyn::udpst::testing {

using Millis = std::chrono::milliseconds;

// A bound UDP socket with timed receive, for the server side.
class ServerSocket {
 public:
  // Binds 127.0.0.1 or ::1 on an ephemeral port.
  explicit ServerSocket(int family);
  ~ServerSocket();
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  Addr Local() const { return local_; }
  int Fd() const { return fd_; }
  void SendTo(std::span<const std::uint8_t> data, const Addr& to);
  // One datagram, or nullopt after the timeout.
  std::optional<std::pair<std::vector<std::uint8_t>, Addr>> Recv(Millis timeout);

 private:
  int fd_ = -1;
  Addr local_;
};

struct ReceivedLoad {
  LoadHdr hdr;
  std::size_t size = 0;  // datagram length
};

// Everything one session saw, for the test's checks.
struct SessionLog {
  std::vector<SetupPdu> setups;
  std::vector<ActivationPdu> activations;
  std::vector<StatusPdu> statuses;
  std::uint64_t loads = 0;
  std::uint64_t load_bytes = 0;
  std::uint64_t loads_sent = 0;  // by ServeDownstream
  std::optional<LoadHdr> last_load;
  std::optional<LoadHdr> stop_echo;  // a load carrying a stop code
  // First datagrams of each kind exactly as received.
  std::vector<std::uint8_t> raw_activation;
  std::vector<std::uint8_t> raw_status;
  std::vector<std::uint8_t> raw_load;
};

class Session {
 public:
  Session(int family, Addr client, bool checksums);

  Addr Client() const { return client_; }
  // The port the session's test socket listens on.
  std::uint16_t TestPort() const { return test_.Local().Port(); }
  ServerSocket& TestSocket() { return test_; }

  // Control exchange.
  std::optional<SetupPdu> NextSetup(Millis timeout = Millis(3000));
  // Answers from the control socket with the session's test port.
  void AnswerSetup(const SetupPdu& request, std::uint8_t code);
  // Answers from an unrelated socket, naming a decoy test port: a forged
  // answer the client must ignore.
  void AnswerSetupForged(const SetupPdu& request, std::uint8_t code);
  std::optional<ActivationPdu> NextActivation(Millis timeout = Millis(3000));
  // Answers from the test socket; the response carries `answer` as given
  // (PDUID and protocol filled in).
  void AnswerActivation(ActivationPdu answer);
  void AnswerActivationForged(ActivationPdu answer);
  // Answers setup with 1 and activation with the given values.
  bool Accept(ActivationPdu answer);

  // Downstream primitives.
  void SendLoad(LoadHdr hdr, std::size_t size = 1000);
  std::optional<StatusPdu> NextStatus(Millis timeout = Millis(3000));
  // Upstream primitives.
  void SendStatus(StatusPdu s);
  std::optional<ReceivedLoad> NextLoad(Millis timeout = Millis(3000));
  // Sends raw bytes to the client from the test socket or from a foreign one.
  void SendRaw(std::span<const std::uint8_t> data, bool forged = false);

  // Paced downstream load: `burst` datagrams of `payload` bytes every
  // `interval` (0: as fast as the socket takes them) for `duration`,
  // reading statuses in between and echoing their times. Then, with
  // stop_code != 0, loads carrying it until the client's final status.
  struct LoadPlan {
    std::chrono::microseconds interval{1000};
    int burst = 1;
    std::uint32_t payload = 1000;
    Millis duration{1000};
    std::uint8_t stop_code = 0;
  };
  void ServeDownstream(const LoadPlan& plan);

  // Upstream responder: counts load, sends a status every trial interval
  // carrying `rate` and, every sub-interval, the finished sub-interval's
  // counts; after `duration`, a status with stop_code (when non-zero) until
  // the client's final load echoes it.
  struct StatusPlan {
    SendingRate rate;
    Millis trial_int{50};
    Millis sub_int_period{1000};
    Millis duration{1000};
    std::uint8_t stop_code = 1;
  };
  void ServeUpstream(const StatusPlan& plan);

  SessionLog Log();

  // Fed by the control thread.
  void PushSetup(const SetupPdu& s);

 private:
  friend class FakeServer;
  void Record(const std::vector<std::uint8_t>& d);
  template <std::size_t N>
  void Send(std::array<std::uint8_t, N> bytes, std::size_t checksum_offset, ServerSocket& from);

  const int family_;
  const Addr client_;
  const bool checksums_;
  ServerSocket* control_ = nullptr;  // set by the server
  ServerSocket test_;
  ServerSocket forged_;
  std::mutex mu_;
  std::condition_variable setup_cv_;
  std::deque<SetupPdu> setups_;
  SessionLog log_;
};

class FakeServer {
 public:
  using Handler = std::function<void(Session&)>;
  // family AF_INET (127.0.0.1) or AF_INET6 (::1). With checksums, every PDU
  // the server sends carries a valid checksum.
  FakeServer(int family, Handler handler, bool checksums = false);
  ~FakeServer();

  // "127.0.0.1:port" or "[::1]:port".
  std::string Address() const { return control_.Local().String(); }
  std::uint16_t Port() const { return control_.Local().Port(); }
  // Waits for every session handler to return.
  void Wait();
  // Sessions in the order their first setup arrived.
  std::vector<std::shared_ptr<Session>> Sessions();
  // Requests the control socket saw from clients, raw.
  std::vector<std::vector<std::uint8_t>> ControlDatagrams();

 private:
  void ControlLoop();

  const int family_;
  Handler handler_;
  const bool checksums_;
  ServerSocket control_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::thread> handlers_;
  std::vector<std::vector<std::uint8_t>> control_datagrams_;
  std::thread control_thread_;
};

// The activation answer a well-behaved server gives: accepted, with the
// given times.
ActivationPdu AcceptedActivation(std::uint16_t test_seconds, std::uint16_t trial_ms = 50,
                                 std::uint16_t sub_int_ms = 1000, SendingRate sr = {});

}  // namespace vyn::udpst::testing
