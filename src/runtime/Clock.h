#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tolvo {

// Monotonic and wall clocks behind one replaceable interface, so tests can move time by hand.
// Monotonic time is in nanoseconds (timebase 1/1). Reading is lock-free and allocation-free, safe
// on real-time threads.
class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    virtual std::uint64_t monotonicNanos() const noexcept = 0;
    virtual WallTime wallNow() const noexcept = 0;

    // The clock in force: the system's, or the one a test installed.
    static Clock& current() noexcept;
    static Clock& system() noexcept;
    // Installs a replacement (nullptr restores the system clock). The clock must outlive its use.
    static void install(Clock* clock) noexcept;

    // Monotonic seconds, for code that reasons in seconds.
    double monotonicSeconds() const noexcept { return static_cast<double>(monotonicNanos()) / 1e9; }
};

// A clock that moves only when told to. Starts at a non-zero monotonic time so that 0 can keep
// meaning "never".
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime wallStart = WallTime{std::chrono::seconds{1'700'000'000}});

    std::uint64_t monotonicNanos() const noexcept override;
    WallTime wallNow() const noexcept override;

    void advance(std::chrono::nanoseconds by) noexcept;
    void setWall(WallTime wall) noexcept;

private:
    std::atomic<std::uint64_t> monotonic_;
    std::atomic<std::int64_t> wallNanos_;
};

// Installs a clock for the lifetime of a scope (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock) noexcept { Clock::install(&clock); }
    ~ScopedClock() { Clock::install(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

} // namespace tolvo
