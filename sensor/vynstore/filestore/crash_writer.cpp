// A store writer for the crash test: saves numbered records on a fast fake
// clock until it is killed, acknowledging each stored record in a file.
//
//   filestore_crash_writer <base> <start ms> <first seq> <ack file> <seed>
//
// One acknowledgement line "<seq> <timestamp ms>\n" is appended (in one
// write) after each SaveRecords call returns success. The writer also kills
// itself now and then at the store's own crash points, so the narrow steps
// of an archive or a catalog save are hit as well as random instants.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/filestore/file_store.h"
#include "sensor/vynstore/filestore/store_testing.h"

using namespace vyn;
using namespace vyn::vynstore;

namespace {
class Quiet : public log::Sink {
 public:
  bool Enabled(log::Level l) const override { return l >= log::Level::kError; }
  void Handle(const log::Record& r) override { std::fprintf(stderr, "%s\n", r.message.c_str()); }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s base start_ms first_seq ack_file seed\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  std::int64_t now_ms = std::atoll(argv[2]);
  std::uint32_t seq = static_cast<std::uint32_t>(std::atoll(argv[3]));
  const int ack = ::open(argv[4], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const unsigned seed = static_cast<unsigned>(std::atoll(argv[5]));
  if (ack < 0) return 2;
  log::SetSink(std::make_shared<Quiet>());

  std::mutex rng_mu;
  std::mt19937 rng(seed);
  auto roll = [&](int n) {
    std::lock_guard l(rng_mu);
    return static_cast<int>(rng() % static_cast<unsigned>(n));
  };

  auto clock = std::make_shared<FakeClock>(WallTime(std::chrono::milliseconds(now_ms)));
  FileStoreOptions opts;
  opts.clock = clock;
  opts.random = std::make_shared<SeededRandom>(seed);
  opts.hook = [&](std::string_view point) {
    if (point == "save:written") return;
    if (roll(point.starts_with("archive") ? 6 : 40) == 0) ::raise(SIGKILL);
  };
  auto opened = FileStore::Open(base, Format{FormatType::kJSONLines, true}, std::move(opts));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
    return 3;
  }
  auto& store = **opened;
  const std::string key = "responsiveness_1s";

  // Continue after the newest stored record, as a restarted sensor does.
  auto last = store.LastRecordTime(key);
  std::int64_t last_ms =
      last ? std::chrono::duration_cast<std::chrono::milliseconds>(last->time_since_epoch()).count() : 0;
  if (last_ms >= now_ms) {
    now_ms = last_ms + 1000;
    clock->SetWall(WallTime(std::chrono::milliseconds(now_ms)));
  }
  store.Start(Context::Background(clock));

  auto save = [&](std::vector<datasets::RecordPtr> recs) {
    if (!store.SaveRecords(key, recs)) return;
    std::string line;
    for (const auto& r : recs) {
      auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(r->Metadata().Timestamp.time_since_epoch());
      line += std::to_string(static_cast<const datasets::ResponsivenessRecord&>(*r).LagAvgUs) + " " +
              std::to_string(ts.count()) + "\n";
    }
    (void)!::write(ack, line.data(), line.size());
  };

  // A late record for the window of the last stored one, which may have
  // been archived at open: it must be added to that archive, not replace it.
  if (last_ms > 0 && roll(2) == 0) save({testing::Numbered(last_ms + 1, seq++)});

  for (int i = 0; i < 200000; ++i) {
    std::vector<datasets::RecordPtr> recs;
    int n = 1 + roll(3);
    for (int j = 0; j < n; ++j) recs.push_back(testing::Numbered(now_ms + j, seq++));
    save(std::move(recs));
    auto step = std::chrono::milliseconds(1000 + roll(60000));
    now_ms += step.count();
    clock->Advance(step);
  }
  (void)store.Stop();
  return 0;
}
