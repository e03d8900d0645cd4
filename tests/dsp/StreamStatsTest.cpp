/*
 * Checks that recorded blocks add up their frames and keep the largest absolute sample, and that a
 * snapshot returns both and starts them from zero again.
 */
#include "dsp/StreamStats.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace tolvo;

TEST(StreamStats, KeepsTheLargestPeakAndSumsFramesUntilTheSnapshot) {
    StreamStats stats;
    const std::vector<float> loud = {0.1f, -0.8f, 0.3f, 0.0f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> quieter = {0.1f, nan, -0.2f, 0.0f, 0.3f, 0.1f, nan, 0.2f, 0.1f, -0.5f, 0.0f, 0.4f};
    stats.record(loud.data(), 4, 2);
    stats.record(quieter.data(), 12, 6);

    const auto first = stats.snapshot();
    // Two frames from the first call and six from the second; the peak comes from -0.8 in the
    // first, as the quieter block must not lower it.
    EXPECT_EQ(first.frames, 8);
    EXPECT_EQ(first.peak, 0.8f);

    const auto second = stats.snapshot();
    EXPECT_EQ(second.frames, 0);
    EXPECT_EQ(second.peak, 0.0f);

    stats.record(quieter.data(), 12, 6); // the NaNs are ignored, not taken as the peak
    EXPECT_EQ(stats.snapshot().peak, 0.5f);
}
