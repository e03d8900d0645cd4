#include "dsp/StreamStats.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace tolvo;

TEST(StreamStats, KeepsTheLargestPeakAndSumsFramesUntilTheSnapshot) {
    StreamStats stats;
    const std::vector<float> loud = {0.1f, -0.8f, 0.3f, 0.0f};
    const std::vector<float> quieter = {0.5f, std::numeric_limits<float>::quiet_NaN(), -0.2f, 0.0f};
    stats.record(loud.data(), 4, 2);
    stats.record(quieter.data(), 4, 2);

    const auto first = stats.snapshot();
    EXPECT_EQ(first.frames, 4);
    EXPECT_EQ(first.peak, 0.8f);

    const auto second = stats.snapshot();
    EXPECT_EQ(second.frames, 0);
    EXPECT_EQ(second.peak, 0.0f);

    stats.record(quieter.data(), 4, 2); // the NaN is ignored, not taken as the peak
    EXPECT_EQ(stats.snapshot().peak, 0.5f);
}
