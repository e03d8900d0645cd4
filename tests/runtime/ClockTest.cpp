#include "runtime/Clock.h"

#include <gtest/gtest.h>

using namespace tolvo;
using namespace std::chrono_literals;

TEST(Clock, SystemMonotonicNeverGoesBack) {
    auto& clock = Clock::system();
    const auto a = clock.monotonicNanos();
    const auto b = clock.monotonicNanos();
    EXPECT_GT(a, 0u);
    EXPECT_GE(b, a);
}

TEST(Clock, InstalledManualClockReplacesTheSystemOneForItsScope) {
    ManualClock manual;
    {
        ScopedClock scope(manual);
        const auto start = Clock::current().monotonicNanos();
        const auto wallStart = Clock::current().wallNow();
        manual.advance(1500ms);
        EXPECT_EQ(Clock::current().monotonicNanos() - start, 1'500'000'000u);
        EXPECT_EQ(Clock::current().wallNow() - wallStart, 1500ms);
        EXPECT_DOUBLE_EQ(Clock::current().monotonicSeconds(), static_cast<double>(start) / 1e9 + 1.5);
    }
    EXPECT_EQ(&Clock::current(), &Clock::system());
}
