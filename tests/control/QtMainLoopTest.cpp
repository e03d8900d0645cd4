/*
 * Checks QtMainLoop on a real Qt event loop: tasks and timers are queued from the main thread or a
 * worker, then run only while runUntil processes events. Since nothing runs between those calls,
 * the tests can fix the queueing order first and compare the execution order afterwards.
 */
#include "control/QtMainLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>
#include <thread>
#include <vector>

using namespace tolvo;
using namespace std::chrono_literals;

namespace {

class QtMainLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            // QCoreApplication keeps references to argc and argv, so both must outlive this
            // function; static storage gives them that.
            static int argc = 1;
            static char name[] = "tolvo_control_tests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv); // kept: one per process
        }
    }

    // Processes events until `done` holds; false when it never did (a generous bound, not a timing check).
    static bool runUntil(const std::function<bool()>& done) {
        const QDeadlineTimer deadline(10s);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            // The 10 ms limit returns control to the loop even if events keep arriving, so the
            // condition and the deadline are still checked.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    QtMainLoop loop;
};

TEST_F(QtMainLoopTest, InstallsItselfAndRunsPostsOnTheMainThreadInPostingOrder) {
    EXPECT_EQ(&MainLoop::current(), &loop);
    EXPECT_TRUE(loop.isMainThread());
    std::vector<int> order;
    bool allOnMain = true;
    loop.post([&] { order.push_back(1); });
    std::thread worker([&] {
        EXPECT_FALSE(loop.isMainThread());
        for (int i = 2; i <= 4; ++i) loop.post([&, i] {
            allOnMain = allOnMain && loop.isMainThread();
            order.push_back(i);
        });
    });
    // Joining before the last post fixes the order across threads: 1 is queued before the worker
    // starts, 2 to 4 by the worker, and 5 after it has ended.
    worker.join();
    loop.post([&] { order.push_back(5); });
    ASSERT_TRUE(runUntil([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(allOnMain);
}

TEST_F(QtMainLoopTest, DelayedTasksRunInDeadlineOrderFromAnyThread) {
    std::vector<int> order;
    // The later deadline is queued first, so running in queueing order would give 2, 1 instead of
    // the expected 1, 2.
    std::thread worker([&] { loop.postAfter(200ms, [&] { order.push_back(2); }); });
    worker.join();
    loop.postAfter(1ms, [&] { order.push_back(1); });
    ASSERT_TRUE(runUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(QtMainLoopTest, RepeatingTimerTicksUntilStoppedEvenFromItsOwnTick) {
    int ticks = 0;
    MainLoop::TimerId id = 0;
    // The callback captures id by reference and runs only during event processing, by which time
    // the assignment has replaced the initial 0.
    id = loop.startTimer(5ms, [&] {
        if (++ticks == 3) loop.stopTimer(id);
    });
    ASSERT_TRUE(runUntil([&] { return ticks == 3; }));
    bool later = false;
    // Leaves room for several more 5 ms ticks, so a timer that survived its own stop would push
    // the count above 3.
    loop.postAfter(50ms, [&] { later = true; });
    ASSERT_TRUE(runUntil([&] { return later; }));
    EXPECT_EQ(ticks, 3);
    loop.stopTimer(id); // already stopped: ignored
    loop.stopTimer(12345);
}

} // namespace
