#include "DeterministicMainLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace tolvo;
using namespace std::chrono_literals;

TEST(DeterministicMainLoop, RunsTasksAndTimersInTimeOrderOnlyWhenAdvanced) {
    DeterministicMainLoop loop;
    EXPECT_EQ(&MainLoop::current(), &loop);
    std::string order;
    loop.post([&] { order += "a"; });
    loop.postAfter(1500ms, [&] { order += "late"; });
    const auto timer = loop.startTimer(1s, [&] { order += "T"; });
    EXPECT_EQ(order, "");

    EXPECT_EQ(loop.runPending(), 1);
    EXPECT_EQ(order, "a");
    const auto start = loop.clock().monotonicNanos();
    loop.advance(2500ms);
    EXPECT_EQ(order, "aTlateT");
    EXPECT_EQ(loop.clock().monotonicNanos() - start, 2'500'000'000u);

    loop.stopTimer(timer);
    loop.advance(5s);
    EXPECT_EQ(order, "aTlateT");
    EXPECT_EQ(loop.timerCount(), 0u);
}

TEST(DeterministicMainLoop, TasksPostedFromOtherThreadsRunOnTheLoopThread) {
    DeterministicMainLoop loop;
    bool ranOnMain = false;
    std::thread other([&] {
        EXPECT_FALSE(loop.isMainThread());
        loop.post([&] { ranOnMain = loop.isMainThread(); });
    });
    other.join();
    loop.runPending();
    EXPECT_TRUE(ranOnMain);
}

TEST(DeterministicMainLoop, ATickMayStopItsOwnTimer) {
    DeterministicMainLoop loop;
    int ticks = 0;
    MainLoop::TimerId id = 0;
    id = loop.startTimer(100ms, [&] {
        if (++ticks == 3) loop.stopTimer(id);
    });
    loop.advance(1s);
    EXPECT_EQ(ticks, 3);
}
