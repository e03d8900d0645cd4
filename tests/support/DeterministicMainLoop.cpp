#include "DeterministicMainLoop.h"

#include <limits>

namespace tolvo {

DeterministicMainLoop::DeterministicMainLoop() : owner_(std::this_thread::get_id()) {
    MainLoop::install(this);
    Clock::install(&clock_);
}

DeterministicMainLoop::~DeterministicMainLoop() {
    MainLoop::install(nullptr);
    Clock::install(nullptr);
}

void DeterministicMainLoop::post(Task task) { postAfter(std::chrono::nanoseconds{0}, std::move(task)); }

void DeterministicMainLoop::postAfter(std::chrono::nanoseconds delay, Task task) {
    std::lock_guard guard(mutex_);
    const auto due = clock_.monotonicNanos() + static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
    scheduled_.emplace(due, std::move(task));
}

MainLoop::TimerId DeterministicMainLoop::startTimer(std::chrono::nanoseconds interval, Task tick) {
    std::lock_guard guard(mutex_);
    const TimerId id = nextTimer_++;
    const auto step = std::max<std::chrono::nanoseconds>(interval, std::chrono::nanoseconds{1});
    timers_.emplace(id, Timer{step, clock_.monotonicNanos() + static_cast<std::uint64_t>(step.count()), std::move(tick)});
    return id;
}

void DeterministicMainLoop::stopTimer(TimerId id) {
    std::lock_guard guard(mutex_);
    timers_.erase(id);
}

std::size_t DeterministicMainLoop::timerCount() const {
    std::lock_guard guard(mutex_);
    return timers_.size();
}

// Runs the earliest task or timer tick due at or before `now`; false when none is due.
bool DeterministicMainLoop::runOneDue(std::uint64_t now) {
    std::unique_lock lock(mutex_);
    std::uint64_t taskDue = scheduled_.empty() ? std::numeric_limits<std::uint64_t>::max() : scheduled_.begin()->first;
    auto timer = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (timer == timers_.end() || it->second.due < timer->second.due) timer = it;
    }
    const std::uint64_t timerDue = timer == timers_.end() ? std::numeric_limits<std::uint64_t>::max() : timer->second.due;
    const std::uint64_t due = std::min(taskDue, timerDue);
    if (due > now) return false;

    if (due > clock_.monotonicNanos()) clock_.advance(std::chrono::nanoseconds{due - clock_.monotonicNanos()});
    Task task;
    if (taskDue <= timerDue) {
        task = std::move(scheduled_.begin()->second);
        scheduled_.erase(scheduled_.begin());
    } else {
        timer->second.due += static_cast<std::uint64_t>(timer->second.interval.count());
        task = timer->second.tick; // the timer may be stopped by its own tick
    }
    lock.unlock();
    task();
    return true;
}

int DeterministicMainLoop::runPending() {
    int ran = 0;
    while (runOneDue(clock_.monotonicNanos())) ++ran;
    return ran;
}

void DeterministicMainLoop::advance(std::chrono::nanoseconds by) {
    const std::uint64_t end = clock_.monotonicNanos() + static_cast<std::uint64_t>(by.count());
    while (runOneDue(end)) {
    }
    if (end > clock_.monotonicNanos()) clock_.advance(std::chrono::nanoseconds{end - clock_.monotonicNanos()});
}

} // namespace tolvo
