#include "runtime/ShortLock.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

TEST(ShortLock, ExcludesAndNeverAllocates) {
    tolvo::ShortLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            tolvo::test::ScopedAllocationCheck check;
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard guard(lock);
                ++counter;
            }
            EXPECT_EQ(check.allocations(), 0u);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 80000);

    ASSERT_TRUE(lock.try_lock());
    std::thread([&] { EXPECT_FALSE(lock.try_lock()); }).join();
    lock.unlock();
}
