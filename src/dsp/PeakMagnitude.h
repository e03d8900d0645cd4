#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tolvo {

// Largest absolute value among `count` samples, 0 for none; NaNs are ignored. Real-time safe.
// Eight independent running maxima let the compiler use vector instructions, where one chain of
// dependent comparisons would cost several cycles per sample.
inline float peakMagnitude(const float* samples, std::int64_t count) noexcept {
    constexpr int lanes = 8;
    float lane[lanes] = {};
    // `magnitude > lane` is false for a NaN, which thereby keeps the lane's value.
    const auto keepLarger = [](float& into, float sample) {
        const float magnitude = std::fabs(sample);
        into = magnitude > into ? magnitude : into;
    };
    std::int64_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (int j = 0; j < lanes; ++j) keepLarger(lane[j], samples[i + j]);
    for (; i < count; ++i) keepLarger(lane[0], samples[i]);
    return *std::max_element(lane, lane + lanes);
}

} // namespace tolvo
