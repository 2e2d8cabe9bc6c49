// UDP capacity test client: per-datagram costs, and whole tests against the
// scripted test server on loopback.
//
// The loopback cases run the server in a child process (this program,
// started with --fake-server) so the process CPU time measured around Run()
// is the client's alone. Each case is one test of a few seconds:
//
//   Loopback/<dir>/<conns>/<payload>/<offered Mb/s, 0 = as fast as possible>
//
// Counters: Mbps (median and best sub-interval, wire bytes as the client
// reports them), loss_pct (datagrams sent but not received), cpu_s_per_GB
// (client CPU seconds per 10^9 wire bytes), cpu_pct (client CPU over the
// test's wall time, 100 = one core), csw_per_s (voluntary context switches:
// the send loop's wake-ups dominate upstream).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/udpst/pdu.h"
#include "sensor/pkg/udpst/receiver.h"
#include "sensor/pkg/udpst/sender.h"
#include "sensor/pkg/udpst/testing/fake_server.h"
#include "sensor/pkg/udpst/udpst.h"

namespace {

using namespace vyn;
using namespace vyn::udpst;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Per-datagram costs.

void BM_ReceiveLoad(benchmark::State& state) {
  // Fixed steady and wall starting points make every run feed the receiver the same timestamps.
  SteadyTime t0 = SteadyTime(std::chrono::hours(1));
  WallTime w0 = WallTime(std::chrono::seconds(1767225600));
  // The sub-interval callback discards its statistics, so only the receiver's own bookkeeping is
  // timed.
  Receiver r({milliseconds(50), milliseconds(1000), milliseconds(1000)}, t0, [](const SubIntStats&) {});
  LoadHdr h;
  h.PayloadSize = 1472;
  std::vector<std::uint8_t> datagram(1472);
  std::uint32_t seq = 0;
  Duration at{};
  // Each iteration is one datagram's full path: header with the next sequence number and a send
  // stamp 3 ms before arrival, encoding into a 1472-byte buffer, decoding back, and OnLoad.
  // Arrival time advances 12 µs per datagram.
  for (auto _ : state) {
    h.SeqNo = ++seq;
    WireStamp s = ToWire(w0 + at - milliseconds(3));
    h.SendTimeSec = s.sec;
    h.SendTimeNsec = s.nsec;
    auto bytes = Encode(h);
    std::copy(bytes.begin(), bytes.end(), datagram.begin());
    auto parsed = DecodeLoad(datagram);
    r.OnLoad(*parsed, t0 + at, w0 + at);
    at += std::chrono::microseconds(12);
    // Every 4096 datagrams a status is built, so status handling is part of the measured mix at a
    // fixed ratio. AfterStatus runs only when NextStatus produced one.
    if (seq % 4096 == 0) {
      StatusPdu st;
      if (r.NextStatus(t0 + at, w0 + at, &st)) r.AfterStatus(t0 + at);
    }
  }
  // One item is one datagram, so the reported rate is datagrams per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveLoad);

// The receiver is seeded with a single load datagram. Each iteration then moves 50 ms ahead and
// builds, encodes and acknowledges one status.
void BM_BuildStatus(benchmark::State& state) {
  SteadyTime t0 = SteadyTime(std::chrono::hours(1));
  WallTime w0 = WallTime(std::chrono::seconds(1767225600));
  Receiver r({milliseconds(50), milliseconds(1000), milliseconds(1000)}, t0, [](const SubIntStats&) {});
  LoadHdr h;
  h.SeqNo = 1;
  r.OnLoad(h, t0, w0);
  Duration at{};
  for (auto _ : state) {
    at += milliseconds(50);
    StatusPdu st;
    r.NextStatus(t0 + at, w0 + at, &st);
    auto bytes = Encode(st);
    benchmark::DoNotOptimize(bytes);
    r.AfterStatus(t0 + at);
  }
}
BENCHMARK(BM_BuildStatus);

// Accepts every burst without a system call. DoNotOptimize keeps the header pointer observable, so
// the header building cannot be optimised away.
class NullWriter : public DatagramWriter {
 public:
  Status Write(std::span<const LoadHdrBytes> headers, std::span<const std::uint16_t>) override {
    benchmark::DoNotOptimize(headers.data());
    return Ok();
  }
};

// One step of a sender due for a burst of 100 datagrams: header building
// without the system calls.
void BM_SenderBurst(benchmark::State& state) {
  // The sender is driven only through this shared state. Its pduRxTime is moved forward together
  // with the step time on every iteration.
  auto st = std::make_shared<SenderState>();
  st->sr = {1000, 1472, 100, 0, 0, 0, 0};
  SteadyTime t0 = SteadyTime(std::chrono::hours(1));
  st->pduRxTime = t0;
  Sender s(st, std::make_unique<NullWriter>(), false, std::make_shared<SeededRandom>(1));
  s.Start(t0);
  Duration at = milliseconds(50);
  for (auto _ : state) {
    s.Run(t0 + at, WallTime(at));
    at += milliseconds(1);
    st->pduRxTime = t0 + at;
  }
  // Each step is counted as 100 datagrams, the burst set up in the sending rate above.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SenderBurst);

// ---------------------------------------------------------------------------
// Loopback tests.

constexpr int kTestSeconds = 2;

// up is 0 for a downstream test and 1 for an upstream one. mbps 0 means as fast as possible.
struct ServerArgs {
  int up = 0;
  int conns = 1;
  int payload = 1472;
  int mbps = 0;
};

// Child process: serves `conns` sessions, prints "PORT <n>", then one
// "STATS <datagrams sent> <datagrams received>" line per session when done.
int ServeMain(const ServerArgs& a) {
  using namespace vyn::udpst::testing;
  const int wire = a.payload + 28;
  SendingRate rate{};
  Session::LoadPlan load;
  load.payload = static_cast<std::uint32_t>(a.payload);
  // The server's load runs 100 ms past the client's test length, so the server does not stop
  // before the client does.
  load.duration = milliseconds(kTestSeconds * 1000 + 100);
  load.stop_code = 1;
  // With no offered rate, datagrams go out in bursts of 64 with no pause between bursts.
  if (a.mbps == 0) {
    load.interval = std::chrono::microseconds(0);
    load.burst = 64;
    rate = {100, static_cast<std::uint32_t>(a.payload), 100, 0, 0, 0, 0};
  } else {
    // 25 datagrams per burst, the interval giving the rate per connection.
    double per_conn = static_cast<double>(a.mbps) / a.conns;
    // The rate is split evenly over the connections. Example: 100 Mb/s on one connection with a
    // 1472-byte payload gives wire 1500, and 25 × 1500 × 8 / 100 = 3000 µs between bursts. At 1000
    // Mb/s over 8 connections, per_conn is 125 and the interval is 2400 µs.
    auto interval = static_cast<std::uint32_t>(25.0 * wire * 8 / per_conn);
    load.interval = std::chrono::microseconds(interval);
    load.burst = 25;
    rate = {interval, static_cast<std::uint32_t>(a.payload), 25, 0, 0, 0, 0};
  }
  // A session whose activation is not accepted is dropped. Otherwise the server either receives
  // the client's load (upstream) or sends its own (downstream).
  FakeServer server(AF_INET, [&](Session& s) {
    if (!s.Accept(AcceptedActivation(kTestSeconds, 50, 500, rate))) return;
    if (a.up) {
      s.ServeUpstream({.rate = rate,
                       .trial_int = milliseconds(50),
                       .sub_int_period = milliseconds(500),
                       .duration = milliseconds(kTestSeconds * 1000 + 100),
                       .stop_code = 1});
    } else {
      s.ServeDownstream(load);
    }
  });
  // The parent blocks reading this line. The flush is needed because stdout here is a pipe, and
  // stdio would otherwise hold the text in its buffer.
  std::printf("PORT %u\n", server.Port());
  std::fflush(stdout);
  // Waits at most 600 × 10 ms = 6 s for all `conns` sessions to appear, so Wait is not called
  // before the later connections exist.
  for (int i = 0; i < 600 && server.Sessions().size() < static_cast<std::size_t>(a.conns); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  server.Wait();
  for (auto& s : server.Sessions()) {
    auto log = s->Log();
    std::uint64_t sent = 0, received = 0;
    // Upstream, the highest sequence number received is taken as the count sent. Downstream, the
    // received count is the sum of the client's per-status receive counts.
    if (a.up) {
      sent = log.last_load ? log.last_load->SeqNo : 0;
      received = log.loads;
    } else {
      sent = log.loads_sent;
      for (const auto& st : log.statuses) received += st.TiRxDatagrams;
    }
    std::printf("STATS %llu %llu\n", static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received));
  }
  std::fflush(stdout);
  return 0;
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Forks and re-executes this same binary in server mode, with the child's stdout on the pipe. If
// the pipe cannot be made, the returned Child has no stream, and the caller reports that the
// server did not start.
Child SpawnServer(const ServerArgs& a) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::string up = std::to_string(a.up), conns = std::to_string(a.conns), payload = std::to_string(a.payload),
                mbps = std::to_string(a.mbps);
    // All four server arguments travel as decimal strings and are read back by main's
    // --fake-server branch.
    execl("/proc/self/exe", "udpst_bench", "--fake-server", up.c_str(), conns.c_str(), payload.c_str(), mbps.c_str(),
          static_cast<char*>(nullptr));
    // _exit leaves the child without running the parent's exit handlers if exec fails.
    _exit(127);
  }
  // The write end is closed here, so the parent's reads reach end of file once the child exits.
  close(fds[1]);
  return {pid, fdopen(fds[0], "r")};
}

// User plus system CPU time, in seconds.
double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The four benchmark ranges map to direction, connections, payload and offered rate, in that
// order.
void BM_Loopback(benchmark::State& state) {
  ServerArgs a{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
               static_cast<int>(state.range(3))};
  for (auto _ : state) {
    Child child = SpawnServer(a);
    unsigned port = 0;
    if (child.out == nullptr || std::fscanf(child.out, "PORT %u", &port) != 1) {
      state.SkipWithError("test server did not start");
      return;
    }
    Config cfg;
    cfg.Server = "127.0.0.1:" + std::to_string(port);
    cfg.Direction = a.up ? Direction::kUpstream : Direction::kDownstream;
    cfg.Connections = a.conns;
    cfg.TestDuration = std::chrono::seconds(kTestSeconds);

    // RUSAGE_SELF covers only this process, so the server's CPU in the child is not counted.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    auto r = udpst::Run(Context(), cfg);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    // The reported time is the test's wall time alone, which excludes spawning and reaping the
    // server.
    state.SetIterationTime(wall);

    std::uint64_t sent = 0, received = 0;
    unsigned long long s1, s2;
    // Reads every STATS line until the child closes its output. The leading space in the format
    // skips the newline before each line.
    while (std::fscanf(child.out, " STATS %llu %llu", &s1, &s2) == 2) {
      sent += s1;
      received += s2;
    }
    // The child is reaped before any error is reported, so a failed run leaves no zombie.
    fclose(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    std::vector<double> mbps;
    std::uint64_t bytes = 0;
    for (const auto& s : r->SubIntervals) {
      mbps.push_back(s.Mbps);
      bytes += s.Bytes;
    }
    std::sort(mbps.begin(), mbps.end());
    double cpu = CpuSeconds(after) - CpuSeconds(before);
    // The median takes the upper middle value for even counts: with 4 sub-intervals it is the one
    // at index 2.
    state.counters["Mbps_med"] = mbps.empty() ? 0 : mbps[mbps.size() / 2];
    state.counters["Mbps_max"] = r->MaxMbps;
    // Example: 2 CPU seconds over 5×10^9 bytes gives 0.4.
    state.counters["cpu_s_per_GB"] = bytes > 0 ? cpu / (static_cast<double>(bytes) / 1e9) : 0;
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    state.counters["csw_per_s"] = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / wall;
    // Loss is only reported when the server counted sends. Example: 1000 sent and 990 received
    // gives 1%.
    if (sent > 0)
      state.counters["loss_pct"] = 100.0 * (1.0 - static_cast<double>(received) / static_cast<double>(sent));
  }
}

// Four unpaced cases (each direction with 1 and 8 connections), three paced upstream cases, and
// two with a jumbo payload.
void LoopbackArgs(benchmark::internal::Benchmark* b) {
  for (int up : {0, 1}) {
    for (int conns : {1, 8}) b->Args({up, conns, 1472, 0});
  }
  // Upstream pacing: the achieved against the dictated rate.
  b->Args({1, 1, 1472, 100});
  b->Args({1, 1, 1472, 1000});
  b->Args({1, 8, 1472, 1000});
  // Jumbo payloads, as fast as possible.
  b->Args({0, 1, 8972, 0});
  b->Args({1, 1, 8972, 0});
}
BENCHMARK(BM_Loopback)
    ->Apply(LoopbackArgs)
    ->ArgNames({"up", "conns", "payload", "offered"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The exact form `--fake-server` plus four values selects the child's server mode. Anything else
// runs the benchmarks.
int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--fake-server") == 0) {
    ServerArgs a{std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5])};
    return ServeMain(a);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
