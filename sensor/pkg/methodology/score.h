// Score functions: turn measured lag, unresponsiveness and speed into raw
// sub-scores in 0..1, combine them into the Vyn Score and map raw scores onto
// the 0..100 display scale.
//
// Every function is total: inputs that would make the formulas undefined
// (zero, negative or NaN rates and ratios) give a score of 0 instead of a NaN
// that would otherwise travel into records and JSON. Raw scores are clamped
// to [0, 1] and display values to [0, 100].
#pragma once

#include <optional>
#include <span>

namespace vyn::methodology {

// Score constants.
inline constexpr double kDownloadA = -0.07889;
inline constexpr double kDownloadB = 0.5;
inline constexpr double kUploadA = -0.03526;
inline constexpr double kUploadB = 0.5;
inline constexpr double kResponsivenessA = -0.06369;
inline constexpr double kResponsivenessB = 0.41854;
inline constexpr double kReliabilityA = -7.05686;
inline constexpr double kReliabilityB = 0.5;
// Numerator of the speed formulas: x = kSpeedReferenceKbps / rate.
inline constexpr double kSpeedReferenceKbps = 800000;
// Reliability below this display value lowers the Vyn Score.
inline constexpr double kReliabilityPenaltyDisplay = 90;

// e^(a * x^b), clamped to [0, 1]; NaN gives 0.
double calculateScore(double a, double b, double x);

// Raw download and upload scores; a rate <= 0 (or NaN) gives 0.
double DownloadScore(double kbps);
double UploadScore(double kbps);

// Raw responsiveness score from the mean lag in milliseconds.
double ResponsivenessScore(double lag_ms);
// Raw reliability score from unresponsive / measured time; 0 when the ratio
// is 1 or more (or not a number).
double ReliabilityScore(double unresponsive_ratio);

// 0 for an empty list or when any value is <= 0 (or NaN); otherwise the
// product's count-th root.
double GeometricMean(std::span<const double> values);

// The geometric mean of responsiveness and, when present, speed; lowered by
// m * sqrt(r / 90) when the display value r of reliability is below 90.
double VynScore(std::optional<double> reliability, std::optional<double> speed, double responsiveness);

// Raw 0..1 → display 0..100, continuous and piecewise linear with the
// breakpoints 0.2→50, 0.4→70, 0.9→95, 0.95→99, 1→100.
double DisplayScale(double raw);
// The exact inverse of DisplayScale: display 0..100 → raw 0..1.
double InverseDisplayScale(double display);

}  // namespace vyn::methodology
