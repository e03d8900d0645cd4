#include "runtime/SerialQueue.h"

#include <gtest/gtest.h>

#include <vector>

using tolvo::SerialQueue;

TEST(SerialQueue, RunsTasksOneAtATimeInSubmissionOrderOnItsOwnThread) {
    std::vector<int> order;
    std::thread::id worker;
    {
        SerialQueue queue("com.tolvo.app.test", SerialQueue::Priority::utility);
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 0; i < 100; ++i) queue.async([&, i] { order.push_back(i); });
        queue.sync([&] {
            worker = std::this_thread::get_id();
            EXPECT_TRUE(queue.isCurrent());
        });
        EXPECT_EQ(order.size(), 100u);
        queue.async([&] { order.push_back(100); }); // still run by the destructor
    }
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_NE(worker, std::this_thread::get_id());
}
