// The score computation shared by the scores and digest datasets and their
// aggregates: component scores and the Vyn Score on the display scale.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyn::datasets {

inline constexpr std::string_view kScoreVersion = "1.2.0";

struct ScoreInputs {
  std::optional<double> lag_avg_us;
  std::uint32_t unresponsive_ms = 0;
  std::uint32_t measured_ms = 0;
  // A rate of 0 counts as absent.
  std::optional<double> download_kbps;
  std::optional<double> upload_kbps;
};

// Display-scaled (0..100) scores; a component is absent without its input.
struct ScoreOutputs {
  double vyn_score = 0;  // 0 without a lag average
  std::optional<double> responsiveness;
  std::optional<double> reliability;
  std::optional<double> speed;
};

ScoreOutputs ComputeScores(const ScoreInputs& in);

}  // namespace vyn::datasets
