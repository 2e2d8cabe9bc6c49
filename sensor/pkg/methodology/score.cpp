/*
 * Turns measured speed, lag and unresponsive share into raw scores of the form e^(a·x^b), combines
 * them into the Vyn Score, and maps raw scores to and from the 0..100 display scale. Each function
 * guards its own undefined inputs, and ClampUnit or a NaN check ends each path, so none returns
 * NaN. VynScore relies on DisplayScale, because the reliability penalty is judged in display
 * units.
 */
#include "sensor/pkg/methodology/score.h"

#include <algorithm>
#include <cmath>

namespace vyn::methodology {
namespace {

// std::clamp returns NaN unchanged because every comparison with NaN is false, so NaN is mapped to
// 0 before clamping.
double ClampUnit(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

// x is the reference rate over the measured rate, so a faster link gives a smaller x and, with
// negative a, a score nearer 1. For download, 800000 kbps gives x = 1 and e^-0.07889 ≈ 0.924, and
// an infinite rate gives x = 0 and a score of 1.
double SpeedScore(double a, double b, double kbps) {
  if (!(kbps > 0)) return 0;  // also catches NaN
  return calculateScore(a, b, kSpeedReferenceKbps / kbps);
}

}  // namespace

// With negative a and x ≥ 0 the result lies in (0, 1]. A negative x with b = 0.5 makes pow return
// NaN, which ClampUnit turns into 0, and a positive a is capped at 1.
double calculateScore(double a, double b, double x) { return ClampUnit(std::exp(a * std::pow(x, b))); }

double DownloadScore(double kbps) { return SpeedScore(kDownloadA, kDownloadB, kbps); }

double UploadScore(double kbps) { return SpeedScore(kUploadA, kUploadB, kbps); }

// A lag of 0 ms gives e^0 = 1, and longer lag lowers the score: 100 ms gives about 0.646.
double ResponsivenessScore(double lag_ms) {
  if (std::isnan(lag_ms)) return 0;
  // A negative lag cannot be measured; treat it as no lag at all.
  return calculateScore(kResponsivenessA, kResponsivenessB, std::max(lag_ms, 0.0));
}

// Ratios of 1 or more are cut to 0 explicitly, because the formula alone would still give
// e^-7.05686 at ratio 1. A ratio of 0.1 gives about 0.107.
double ReliabilityScore(double unresponsive_ratio) {
  if (std::isnan(unresponsive_ratio) || unresponsive_ratio >= 1) return 0;
  return calculateScore(kReliabilityA, kReliabilityB, std::max(unresponsive_ratio, 0.0));
}

double GeometricMean(std::span<const double> values) {
  if (values.empty()) return 0;
  double product = 1;
  for (double v : values) {
    // A single test rejects zero, negative and NaN values.
    if (!(v > 0)) return 0;
    product *= v;
  }
  // For {0.81, 0.64}, the product 0.5184 has a square root of 0.72.
  double m = std::pow(product, 1.0 / static_cast<double>(values.size()));
  return std::isnan(m) ? 0 : m;
}

// Worked example: with reliability 0.1 (display 25), no speed and responsiveness 0.9, the result
// is 0.9·sqrt(25/90) ≈ 0.474.
double VynScore(std::optional<double> reliability, std::optional<double> speed, double responsiveness) {
  double m;
  if (speed) {
    const double both[] = {responsiveness, *speed};
    m = GeometricMean(both);
  } else {
    const double one[] = {responsiveness};
    m = GeometricMean(one);
  }
  m = ClampUnit(m);
  if (!reliability) return m;
  double r = DisplayScale(*reliability);
  // At display 90 or above there is no penalty, so the mean is returned unchanged.
  if (r >= kReliabilityPenaltyDisplay) return m;
  return ClampUnit(m * std::sqrt(r / kReliabilityPenaltyDisplay));
}

// Each branch starts at the display value where the previous one ends, so the curve has no jumps.
// For example, 0.71 falls in [0.4, 0.9) and gives 50·0.31 + 70 = 85.5.
double DisplayScale(double raw) {
  double c = ClampUnit(raw);
  double d;
  if (c < 0.2) {
    d = 250 * c;
  } else if (c < 0.4) {
    d = 100 * (c - 0.2) + 50;
  } else if (c < 0.9) {
    d = 50 * (c - 0.4) + 70;
  } else if (c < 0.95) {
    d = 80 * (c - 0.9) + 95;
  } else {
    d = 20 * (c - 0.95) + 99;
  }
  return std::clamp(d, 0.0, 100.0);
}

// Inverts each linear piece of DisplayScale branch by branch. For example, 85.5 gives (85.5 −
// 70)/50 + 0.4 = 0.71.
double InverseDisplayScale(double display) {
  if (std::isnan(display)) return 0;
  double x = std::clamp(display, 0.0, 100.0);
  double c;
  if (x < 50) {
    c = x / 250;
  } else if (x < 70) {
    c = (x - 50) / 100 + 0.2;
  } else if (x < 95) {
    c = (x - 70) / 50 + 0.4;
  } else if (x < 99) {
    c = (x - 95) / 80 + 0.9;
  } else {
    c = (x - 99) / 20 + 0.95;
  }
  return ClampUnit(c);
}

}  // namespace vyn::methodology
