// HTTP/2 load with a client certificate (h2load cannot present one).
//
//   sensorapi_load --url U --cert F --key F --cacert F
//                  [--connections 10] [--streams 100] [--duration 20]
//
// Keeps `streams` requests in flight, multiplexed over `connections` HTTP/2
// connections (libcurl multi), for `duration` seconds, and prints requests
// per second and latency percentiles as one JSON line.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Adds the body size to the transfer's byte count passed as userdata and returns the full size;
// libcurl treats a smaller return as an error and aborts the transfer.
size_t Discard(char*, size_t size, size_t n, void* userdata) {
  *static_cast<std::size_t*>(userdata) += size * n;
  return size * n;
}

// One slot per in-flight stream. Its easy handle is created once and reused for every request in
// that slot, and start is reset each time so a latency covers one request.
struct Transfer {
  CURL* easy = nullptr;
  SteadyClock::time_point start;
  std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults, overwritten by any flags given on the command line.
  std::map<std::string, std::string> a = {{"--connections", "10"}, {"--streams", "100"}, {"--duration", "20"}};
  for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  if (!a.contains("--url")) {
    std::fprintf(stderr,
                 "usage: %s --url U [--cert F --key F] --cacert F [--connections N] [--streams N] "
                 "[--duration S]\n",
                 argv[0]);
    return 2;
  }
  const long connections = std::stol(a["--connections"]);
  const int streams = std::stoi(a["--streams"]);
  const auto duration = std::chrono::seconds(std::stol(a["--duration"]));

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
  // Per-connection stream cap is streams divided by connections, rounded up: 100 streams over 10
  // connections gives 10, and over 3 gives 34.
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>((streams + connections - 1) / connections));

  // Sized once and never resized, so the Transfer addresses stored as CURLOPT_PRIVATE and
  // CURLOPT_WRITEDATA stay valid.
  std::vector<Transfer> transfers(static_cast<std::size_t>(streams));
  // Configures the handle only on first use. Every call then clears the byte count, restarts the
  // clock and re-adds the handle; PIPEWAIT lets a request wait for an existing connection so it
  // can be multiplexed instead of opening a new one.
  auto setup = [&](Transfer& t) {
    if (t.easy == nullptr) {
      t.easy = curl_easy_init();
      curl_easy_setopt(t.easy, CURLOPT_URL, a["--url"].c_str());
      curl_easy_setopt(t.easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      curl_easy_setopt(t.easy, CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(t.easy, CURLOPT_CAINFO, a["--cacert"].c_str());
      if (a.contains("--cert")) {
        curl_easy_setopt(t.easy, CURLOPT_SSLCERT, a["--cert"].c_str());
        curl_easy_setopt(t.easy, CURLOPT_SSLKEY, a["--key"].c_str());
      }
      curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t.bytes);
      curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
    }
    t.bytes = 0;
    t.start = SteadyClock::now();
    curl_multi_add_handle(multi, t.easy);
  };
  for (auto& t : transfers) setup(t);

  std::vector<double> latencies_us;
  latencies_us.reserve(1 << 20);
  long failures = 0;
  std::map<long, long> statuses;
  const auto begin = SteadyClock::now();
  const auto end = begin + duration;
  // Starts at 1 so the loop is entered before the first perform.
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int left = 0;
    // Latency is recorded only for a transfer that finished with CURLE_OK and status 200; anything
    // else is a failure, with its code, 0 when there was no response, still tallied.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
      long code = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &code);
      auto now = SteadyClock::now();
      if (m->data.result == CURLE_OK && code == 200) {
        latencies_us.push_back(std::chrono::duration<double, std::micro>(now - t->start).count());
      } else {
        ++failures;
      }
      ++statuses[code];
      curl_multi_remove_handle(multi, m->easy_handle);
      // Before the deadline the slot is re-armed at once, keeping streams requests in flight;
      // running is forced to 1 so the loop goes on. After the deadline slots are not re-added and
      // the loop ends once running drops to 0.
      if (now < end) {
        setup(*t);
        running = 1;
      }
    }
    // Waits up to 100 ms for socket activity instead of spinning.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double secs = std::chrono::duration<double>(SteadyClock::now() - begin).count();
  std::sort(latencies_us.begin(), latencies_us.end());
  // Picks the sample at index p times the count, capped at the last one; with 1000 samples p50 is
  // index 500 and p99 is index 990. An empty set gives 0.
  auto pct = [&](double p) {
    if (latencies_us.empty()) return 0.0;
    return latencies_us[std::min(latencies_us.size() - 1, static_cast<std::size_t>(p * latencies_us.size()))];
  };
  // Latencies are held in microseconds and divided by 1000 to print milliseconds; rps counts only
  // successful requests.
  std::printf("{\"requests\":%zu,\"failures\":%ld,\"seconds\":%.2f,\"rps\":%.0f,\"p50_ms\":%.2f,\"p99_ms\":%.2f}\n",
              latencies_us.size(), failures, secs, latencies_us.size() / secs, pct(0.50) / 1000, pct(0.99) / 1000);
  for (auto& t : transfers) curl_easy_cleanup(t.easy);
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  // Exits with 1 only when requests failed and none succeeded.
  return failures > 0 && latencies_us.empty() ? 1 : 0;
}
