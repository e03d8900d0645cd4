#include "runtime/Denormals.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

TEST(Denormals, FlushingMakesSubnormalResultsZeroOnThatThreadOnly) {
    std::thread worker([] {
        tolvo::flushDenormals();
        EXPECT_TRUE(tolvo::denormalsFlushed());
        volatile float tiny = std::numeric_limits<float>::min();
        volatile float half = tiny * 0.5f; // subnormal without flushing
        EXPECT_EQ(half, 0.0f);
    });
    worker.join();
    EXPECT_FALSE(tolvo::denormalsFlushed());
    volatile float tiny = std::numeric_limits<float>::min();
    volatile float half = tiny * 0.5f;
    EXPECT_GT(half, 0.0f);
}
