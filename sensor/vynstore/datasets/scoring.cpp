/*
 * Computes the display-scaled component scores and the combined score from one set of inputs. Each
 * component is computed only when its input is present, and its raw value is kept so that the
 * combined score is built from unscaled values.
 */
#include "sensor/vynstore/datasets/scoring.h"

#include <vector>

#include "sensor/pkg/methodology/score.h"

namespace vyn::datasets {

namespace m = methodology;

ScoreOutputs ComputeScores(const ScoreInputs& in) {
  ScoreOutputs out;
  std::optional<double> responsiveness_raw;
  if (in.lag_avg_us) {
    // Lag arrives in microseconds and is scored in milliseconds, so 12000 µs is scored as 12.0.
    responsiveness_raw = m::ResponsivenessScore(*in.lag_avg_us / 1000);
    out.responsiveness = m::DisplayScale(*responsiveness_raw);
  }
  std::optional<double> reliability_raw;
  if (in.measured_ms > 0) {
    // Scores the unresponsive share of the measured time, so 250 of 1000 ms gives 0.25. It is
    // skipped when measured_ms is 0, which also avoids dividing by zero.
    reliability_raw = m::ReliabilityScore(static_cast<double>(in.unresponsive_ms) / in.measured_ms);
    out.reliability = m::DisplayScale(*reliability_raw);
  }
  std::vector<double> speeds;
  if (in.download_kbps && *in.download_kbps != 0) speeds.push_back(m::DownloadScore(*in.download_kbps));
  if (in.upload_kbps && *in.upload_kbps != 0) speeds.push_back(m::UploadScore(*in.upload_kbps));
  std::optional<double> speed_raw;
  // One present rate gives its own score; two give the geometric mean of both.
  if (!speeds.empty()) {
    speed_raw = m::GeometricMean(speeds);
    out.speed = m::DisplayScale(*speed_raw);
  }
  if (responsiveness_raw) {
    // Reliability and speed may be absent here. Without a responsiveness score, vyn_score keeps
    // its default of 0.
    out.vyn_score = m::DisplayScale(m::VynScore(reliability_raw, speed_raw, *responsiveness_raw));
  }
  return out;
}

}  // namespace vyn::datasets
