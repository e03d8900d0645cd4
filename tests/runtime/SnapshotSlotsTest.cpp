#include "runtime/SnapshotSlots.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

using tolvo::SnapshotSlots;

namespace {

// Two figures that every update moves together: a take that split an update would show them apart.
struct Pair {
    std::int64_t updates = 0;
    std::int64_t doubled = 0;
};

} // namespace

TEST(SnapshotSlots, TakesWhileAWriterUpdatesLoseNothingAndSplitNothing) {
    constexpr std::int64_t kUpdates = 2'000'000;
    SnapshotSlots<Pair> slots;
    std::atomic<bool> writing{true};
    std::size_t allocations = 1;
    std::thread writer([&] {
        tolvo::test::ScopedAllocationCheck check;
        for (std::int64_t i = 0; i < kUpdates; ++i) {
            slots.update([](Pair& p) {
                ++p.updates;
                p.doubled += 2;
            });
        }
        allocations = check.allocations();
        writing = false;
    });

    std::int64_t seen = 0;
    int takes = 0;
    bool consistent = true;
    while (writing || takes == 0) {
        const Pair p = slots.take();
        consistent = consistent && p.doubled == 2 * p.updates;
        seen += p.updates;
        ++takes;
    }
    writer.join();
    const Pair rest = slots.take();
    EXPECT_TRUE(consistent);
    EXPECT_EQ(seen + rest.updates, kUpdates);
    EXPECT_GT(takes, 1);
    EXPECT_EQ(allocations, 0u);
}

TEST(SnapshotSlots, ATakeStartsTheNextPeriodEmpty) {
    SnapshotSlots<Pair> slots;
    slots.update([](Pair& p) { p.updates = 5; });
    EXPECT_EQ(slots.take().updates, 5);
    EXPECT_EQ(slots.take().updates, 0);
    slots.update([](Pair& p) { ++p.updates; });
    slots.update([](Pair& p) { ++p.updates; });
    EXPECT_EQ(slots.take().updates, 2);
}
