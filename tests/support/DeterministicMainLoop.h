#pragma once

#include "runtime/Clock.h"
#include "runtime/MainLoop.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tolvo {

// A main loop for tests: nothing runs until the test says so, and time is a ManualClock that only
// the loop moves. Tasks posted from other threads are queued safely and run on the test's thread.
// Installs itself as the current main loop and its clock as the current clock while it lives.
class DeterministicMainLoop final : public MainLoop {
public:
    DeterministicMainLoop();
    ~DeterministicMainLoop() override;

    void post(Task task) override;
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    TimerId startTimer(std::chrono::nanoseconds interval, Task tick) override;
    void stopTimer(TimerId id) override;
    bool isMainThread() const override { return std::this_thread::get_id() == owner_; }

    // Runs posted tasks (and those they post) whose time has come; returns how many ran.
    int runPending();
    // Moves time forward, running every task and timer tick at its due time in order.
    void advance(std::chrono::nanoseconds by);
    // Number of live repeating timers.
    std::size_t timerCount() const;

    ManualClock& clock() noexcept { return clock_; }

private:
    struct Timer {
        std::chrono::nanoseconds interval;
        std::uint64_t due;
        Task tick;
    };

    bool runOneDue(std::uint64_t now);

    ManualClock clock_;
    std::thread::id owner_;
    mutable std::mutex mutex_;
    std::multimap<std::uint64_t, Task> scheduled_; // due time -> task, ties in posting order
    std::map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;
};

} // namespace tolvo
