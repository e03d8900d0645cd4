#pragma once

#include <atomic>
#include <cstdint>

namespace tolvo {

// Measures how long each IO callback took and how long the stream sat idle between callbacks.
// Ticks are the monotonic clock's (Clock::monotonicNanos, so the timebase is 1/1). The audio thread
// adds to atomic figures and the snapshot takes each with an exchange, so neither waits for the
// other; a callback recorded during a snapshot may land partly in the next one.
class RenderTiming {
public:
    struct Timebase {
        std::uint32_t numer = 1;
        std::uint32_t denom = 1;
    };

    struct Snapshot {
        std::int64_t callbacks = 0;
        std::int64_t lateCallbacks = 0;
        double maxGapMs = 0;
        double maxWorkMs = 0;
    };

    RenderTiming() = default;
    RenderTiming(const RenderTiming&) = delete;
    RenderTiming& operator=(const RenderTiming&) = delete;

    // Real time, one thread at a time: one callback that began and ended at the given ticks and
    // carried `frames` frames.
    void record(std::uint64_t began, std::uint64_t ended, std::int64_t frames) noexcept;
    // Returns the figures since the last snapshot and starts over; the end of the last callback is
    // kept, so the first gap after a snapshot is still measured.
    Snapshot snapshot() noexcept;

private:
    double milliseconds(std::uint64_t ticks) const noexcept;

    const Timebase timebase_{};
    std::uint64_t lastCallbackEnd_ = 0; // the recording thread's own; 0: none yet
    std::atomic<double> maxGapMs_{0};
    std::atomic<double> maxWorkMs_{0};
    std::atomic<std::int64_t> lateCallbacks_{0};
    std::atomic<std::int64_t> callbacks_{0};
    static_assert(std::atomic<double>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);
};

} // namespace tolvo
