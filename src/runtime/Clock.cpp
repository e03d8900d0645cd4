#include "runtime/Clock.h"

namespace tolvo {

namespace {

class SystemClock final : public Clock {
public:
    std::uint64_t monotonicNanos() const noexcept override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    WallTime wallNow() const noexcept override { return std::chrono::system_clock::now(); }
};

SystemClock systemClock;
std::atomic<Clock*> installed{nullptr};

} // namespace

Clock& Clock::system() noexcept { return systemClock; }

Clock& Clock::current() noexcept {
    Clock* clock = installed.load(std::memory_order_acquire);
    return clock ? *clock : systemClock;
}

void Clock::install(Clock* clock) noexcept { installed.store(clock, std::memory_order_release); }

ManualClock::ManualClock(WallTime wallStart)
    : monotonic_(1'000'000'000),
      wallNanos_(std::chrono::duration_cast<std::chrono::nanoseconds>(wallStart.time_since_epoch()).count()) {}

std::uint64_t ManualClock::monotonicNanos() const noexcept { return monotonic_.load(); }

Clock::WallTime ManualClock::wallNow() const noexcept {
    return WallTime{std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds{wallNanos_.load()})};
}

void ManualClock::advance(std::chrono::nanoseconds by) noexcept {
    monotonic_.fetch_add(static_cast<std::uint64_t>(by.count()));
    wallNanos_.fetch_add(by.count());
}

void ManualClock::setWall(WallTime wall) noexcept {
    wallNanos_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count());
}

} // namespace tolvo
