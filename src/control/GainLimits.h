#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvo {

// What the gain sliders allow: each band from -24 to +24 dB in whole decibels, the output gain
// from -6 to +6 dB in steps of 0.5 dB. Settings are clamped into these ranges; a gain given by a
// script must lie on them.
namespace GainLimits {

inline constexpr double bandGain = 24; // either way, dB
inline constexpr double bandStep = 1;
inline constexpr double outputGain = 6;
inline constexpr double outputStep = 0.5;

// Why `gains` cannot be the bands' gains (one per band, Bass to Treble), in a sentence; none when
// they can.
std::optional<std::string> bandGainsProblem(const std::vector<double>& gains);

// Why `gain` cannot be the output gain; none when it can.
std::optional<std::string> outputGainProblem(double gain);

} // namespace GainLimits

} // namespace tolvo
