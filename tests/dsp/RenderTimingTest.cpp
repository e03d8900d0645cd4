/*
 * Feeds made-up start and end ticks to the timing recorder and checks what its snapshot reports. A
 * callback's work is its end less its start, and its gap is its start less the end of the callback
 * before. So each record depends on the one before it, and a snapshot clears the counts and maxima
 * but not that last end.
 */
#include "dsp/RenderTiming.h"

#include <gtest/gtest.h>

using namespace tolvo;

namespace {
constexpr std::uint64_t ms = 1'000'000; // ticks are nanoseconds
constexpr std::uint64_t start = 5'000 * ms;
} // namespace

TEST(RenderTiming, CountsCallbacksWhoseIdleGapExceedsOneAndAHalfBlocks) {
    struct Case {
        double gapMs;
        std::int64_t frames;
        std::int64_t late;
    };
    const Case cases[] = {
        {20, 512, 1}, {10, 512, 0}, {16, 512, 0} /* 1.5 * 512 / 48 = 16 ms exactly */, {16.5, 512, 1}, {20, 1024, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gapMs << " ms after " << c.frames << " frames");
        RenderTiming timing;
        timing.record(start, start + 2 * ms, c.frames);
        // The gap runs from the first callback's end, not its start, so the 2 ms of work are added
        // before it.
        const auto began = start + 2 * ms + static_cast<std::uint64_t>(c.gapMs * ms);
        timing.record(began, began + 3 * ms, c.frames);
        const auto s = timing.snapshot();
        EXPECT_EQ(s.callbacks, 2);
        EXPECT_EQ(s.lateCallbacks, c.late);
        EXPECT_DOUBLE_EQ(s.maxGapMs, c.gapMs);
        EXPECT_DOUBLE_EQ(s.maxWorkMs, 3.0);
    }
}

TEST(RenderTiming, FirstCallbackHasNoGapAndTheSnapshotKeepsTheLastEnd) {
    RenderTiming timing;
    timing.record(start, start + 1 * ms, 512);
    auto s = timing.snapshot();
    EXPECT_EQ(s.callbacks, 1);
    EXPECT_EQ(s.lateCallbacks, 0);
    EXPECT_EQ(s.maxGapMs, 0.0);
    EXPECT_DOUBLE_EQ(s.maxWorkMs, 1.0);

    s = timing.snapshot();
    EXPECT_EQ(s.callbacks, 0);
    EXPECT_EQ(s.maxWorkMs, 0.0);

    // The gap to the callback before the snapshot is still measured.
    timing.record(start + 31 * ms, start + 32 * ms, 512);
    s = timing.snapshot();
    EXPECT_EQ(s.lateCallbacks, 1);
    EXPECT_DOUBLE_EQ(s.maxGapMs, 30.0);
}

TEST(RenderTiming, OutOfOrderTicksMeasureNothingRatherThanWrapping) {
    RenderTiming timing;
    timing.record(start, start + 10 * ms, 512);
    // This starts 5 ms before the previous end and ends 1 ms before its own start. Unsigned
    // subtraction would turn both into huge values, so both must count as zero and the first
    // callback's 10 ms stays the maximum.
    timing.record(start + 5 * ms, start + 4 * ms, 512);
    const auto s = timing.snapshot();
    EXPECT_EQ(s.callbacks, 2);
    EXPECT_EQ(s.lateCallbacks, 0);
    EXPECT_EQ(s.maxGapMs, 0.0);
    EXPECT_DOUBLE_EQ(s.maxWorkMs, 10.0);
}
