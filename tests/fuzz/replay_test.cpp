// Every parser of targets.h runs here on its seeds, on the inputs that once
// broke it (regressions/<target>/) and on random changes to the seeds, under
// the sanitizers of the test build. The changes are the same on every run;
// VYN_FUZZ_ROUNDS (changes per parser), VYN_FUZZ_SEED and VYN_FUZZ_TARGET (one
// parser by name) make a longer, a different or a narrower run.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/pkg/base/file.h"
#include "tests/fuzz/targets.h"

namespace vyn::fuzz {
namespace {

std::span<const std::uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> RegressionInputs(std::string_view target) {
  std::vector<std::string> out;
  const std::filesystem::path dir = std::filesystem::path(VYN_FUZZ_REGRESSIONS) / target;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto text = ReadFile(e.path());
    EXPECT_TRUE(text.has_value()) << e.path();
    out.push_back(text.value_or(""));
  }
  return out;
}

// One random change of the kinds that find parser faults: flipped bits,
// cut or repeated pieces, inserted bytes and interesting values at
// random places, and splices with another seed.
std::string Mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  static const unsigned char kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, '"', '\\', '%', ':', '[', ']', '{', '}'};
  switch (pick(6)) {
    case 0:
      if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
      break;
    case 1:
      s.resize(pick(s.size() + 1));
      break;
    case 2:
      s.insert(pick(s.size() + 1), 1, static_cast<char>(pick(256)));
      break;
    case 3:
      if (!s.empty()) s[pick(s.size())] = static_cast<char>(kInteresting[pick(std::size(kInteresting))]);
      break;
    case 4:
      if (!s.empty()) {
        auto from = pick(s.size());
        auto len = pick(std::min<std::size_t>(s.size() - from, 64) + 1);
        s.insert(pick(s.size() + 1), s.substr(from, len));
      }
      break;
    default: {
      const auto& other = seeds[pick(seeds.size())];
      s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
    }
  }
  return s;
}

TEST(FuzzReplay, SeedsAndRegressionInputsOfEveryParser) {
  for (const auto& t : Targets()) {
    SCOPED_TRACE(std::string(t.name));
    auto seeds = t.seeds();
    EXPECT_FALSE(seeds.empty());
    for (const auto& s : seeds) t.run(AsBytes(s));
    for (const auto& s : RegressionInputs(t.name)) t.run(AsBytes(s));
  }
}

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

TEST(FuzzReplay, MutatedSeedsOfEveryParser) {
  const long rounds = EnvNumber("VYN_FUZZ_ROUNDS", 2000);
  std::mt19937 rng(static_cast<std::mt19937::result_type>(EnvNumber("VYN_FUZZ_SEED", 20261216)));
  const char* only = std::getenv("VYN_FUZZ_TARGET");
  for (const auto& t : Targets()) {
    if (only && *only && t.name != only) continue;
    SCOPED_TRACE(std::string(t.name));
    const auto seeds = t.seeds();
    ASSERT_FALSE(seeds.empty());
    for (long i = 0; i < rounds; ++i) {
      std::string s = seeds[static_cast<std::size_t>(i) % seeds.size()];
      // A few changes on top of each other reach further than one.
      const long changes = 1 + i % 4;
      for (long c = 0; c < changes; ++c) s = Mutate(std::move(s), seeds, rng);
      t.run(AsBytes(s));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vyn::fuzz
