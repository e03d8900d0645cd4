#pragma once

#include "runtime/ShortLock.h"

#include <cstdint>

namespace tolvo {

// Measures how long each IO callback took and how long the stream sat idle between callbacks.
// Ticks are the monotonic clock's (Clock::monotonicNanos, so the timebase is 1/1).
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

    // Real time: one callback that began and ended at the given ticks and carried `frames` frames.
    void record(std::uint64_t began, std::uint64_t ended, std::int64_t frames) noexcept;
    // Returns the figures since the last snapshot and starts over; the end of the last callback is
    // kept, so the first gap after a snapshot is still measured.
    Snapshot snapshot() noexcept;

private:
    double milliseconds(std::uint64_t ticks) const noexcept;

    ShortLock lock_;
    const Timebase timebase_{};
    std::uint64_t lastCallbackEnd_ = 0; // 0: none yet
    double maxGapMs_ = 0;
    double maxWorkMs_ = 0;
    std::int64_t lateCallbacks_ = 0;
    std::int64_t callbacks_ = 0;
};

} // namespace tolvo
