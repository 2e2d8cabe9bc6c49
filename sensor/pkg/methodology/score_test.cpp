/*
 * Checks the score functions against reference numbers and against undefined inputs (zero,
 * negative, NaN, infinite, out of range), then sweeps DisplayScale across [0, 1]. The sweep
 * confirms that DisplayScale never decreases, that it round-trips through InverseDisplayScale, and
 * that it has no jump at any breakpoint.
 */
#include "sensor/pkg/methodology/score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vyn::methodology {
namespace {

// These constants feed the cases that check undefined inputs give 0, or 1 for an infinite rate,
// and never NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reference values computed once with Python's math module from the
// formulas (e.g. math.exp(-0.07889 * 4 ** 0.5) for 200000 kbps).
TEST(Score, NumericTable) {
  // Each case stores its computed value next to the expected one and a name, so a single loop
  // checks every case and a failure names the case.
  struct Case {
    std::string name;
    double got;
    double want;
  } cases[] = {
      {"calculateScore(dl, 1)", calculateScore(kDownloadA, kDownloadB, 1), 0.9241415744274223},
      {"download 800000", DownloadScore(800000), 0.9241415744274223},
      {"download 200000", DownloadScore(200000), 0.8540376495851949},
      {"upload 100000", UploadScore(100000), 0.9050814490165542},
      {"responsiveness 100ms", ResponsivenessScore(100), 0.6455358675922503},
      {"responsiveness 20ms", ResponsivenessScore(20), 0.7999917778281487},
      {"responsiveness 0ms", ResponsivenessScore(0), 1},
      {"reliability 0.1", ReliabilityScore(0.1), 0.10735919833139906},
      {"reliability 0 (never unresponsive)", ReliabilityScore(0), 1},
      {"reliability 1 (always unresponsive)", ReliabilityScore(1), 0},
      {"reliability above 1", ReliabilityScore(1.5), 0},
      {"geomean 0.81 0.64", GeometricMean(std::vector<double>{0.81, 0.64}), 0.72},
      {"geomean with 0", GeometricMean(std::vector<double>{0.5, 0}), 0},
      {"geomean empty", GeometricMean(std::vector<double>{}), 0},
      {"geomean negative", GeometricMean(std::vector<double>{0.5, -0.5}), 0},
      {"vyn: no speed, reliability 1.0", VynScore(1.0, std::nullopt, 0.9), 0.9},
      {"vyn: reliability display 25", VynScore(0.1, std::nullopt, 0.9), 0.47434164902525694},
      {"vyn: no reliability", VynScore(std::nullopt, 0.64, 0.81), 0.72},
      {"vyn: reliability display exactly 90 leaves it", VynScore(InverseDisplayScale(90), 0.64, 0.81), 0.72},
      {"display 0", DisplayScale(0), 0},
      {"display 0.1", DisplayScale(0.1), 25},
      {"display 0.2", DisplayScale(0.2), 50},
      {"display 0.4", DisplayScale(0.4), 70},
      {"display 0.71", DisplayScale(0.71), 85.5},
      {"display 0.9", DisplayScale(0.9), 95},
      {"display 0.95", DisplayScale(0.95), 99},
      {"display 1", DisplayScale(1), 100},
      {"inverse 85.5", InverseDisplayScale(85.5), 0.71},
      // Undefined inputs give 0 instead of NaN or infinities.
      {"download 0", DownloadScore(0), 0},
      {"download negative", DownloadScore(-5), 0},
      {"download NaN", DownloadScore(kNaN), 0},
      {"download infinite", DownloadScore(kInf), 1},
      {"upload 0", UploadScore(0), 0},
      {"responsiveness NaN", ResponsivenessScore(kNaN), 0},
      {"responsiveness negative lag", ResponsivenessScore(-3), 1},
      {"reliability NaN (0/0)", ReliabilityScore(kNaN), 0},
      {"calculateScore NaN x", calculateScore(-1, 0.5, kNaN), 0},
      {"calculateScore negative x", calculateScore(-1, 0.5, -4), 0},
      {"calculateScore positive a clamps", calculateScore(1, 1, 2), 1},
      {"geomean NaN", GeometricMean(std::vector<double>{kNaN, 0.5}), 0},
      {"vyn NaN responsiveness", VynScore(std::nullopt, std::nullopt, kNaN), 0},
      {"vyn NaN reliability", VynScore(kNaN, std::nullopt, 0.9), 0},
      {"display NaN", DisplayScale(kNaN), 0},
      {"display below 0", DisplayScale(-1), 0},
      {"display above 1", DisplayScale(2), 100},
      {"inverse NaN", InverseDisplayScale(kNaN), 0},
      {"inverse above 100", InverseDisplayScale(250), 1},
  };
  // Every got value is computed when the array is built, so every function call has run before the
  // first check.
  for (const auto& c : cases) {
    // A NaN would already fail EXPECT_NEAR, but this separate check states the cause plainly in
    // the failure output.
    EXPECT_FALSE(std::isnan(c.got)) << c.name;
    // The tolerance of 1e-12 assumes the same double formulas as the reference values, so it
    // allows only rounding differences.
    EXPECT_NEAR(c.got, c.want, 1e-12) << c.name;
  }
}

// Steps raw values from 0 to 1 in 10001 even steps of 0.0001, which covers every piece of the
// curve and each breakpoint exactly.
TEST(Score, DisplayScaleRoundTripsAndIsMonotonic) {
  // The start value of -1 lies below any display value, so the first monotonic check always
  // passes.
  double previous = -1;
  for (int i = 0; i <= 10000; ++i) {
    double raw = i / 10000.0;
    double d = DisplayScale(raw);
    EXPECT_GE(d, previous) << raw;
    previous = d;
    // A round trip within 1e-12 at every step shows that each inverse branch matches its forward
    // branch, including at the breakpoints where the branch changes.
    EXPECT_NEAR(InverseDisplayScale(d), raw, 1e-12) << raw;
  }
  // Continuity at the breakpoints.
  for (double b : {0.2, 0.4, 0.9, 0.95}) EXPECT_NEAR(DisplayScale(b - 1e-12), DisplayScale(b), 1e-9) << b;
}

}  // namespace
}  // namespace vyn::methodology
