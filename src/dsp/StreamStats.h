#pragma once

#include "runtime/ShortLock.h"

#include <cstdint>

namespace tolvo {

// Counts captured frames and their peak between two snapshots of the signal monitor.
class StreamStats {
public:
    struct Snapshot {
        std::int64_t frames = 0;
        float peak = 0;
    };

    StreamStats() = default;
    StreamStats(const StreamStats&) = delete;
    StreamStats& operator=(const StreamStats&) = delete;

    // Real time: one block of `count` samples forming `frames` frames.
    void record(const float* samples, std::int64_t count, std::int64_t frames) noexcept;
    // Returns the counts since the last snapshot and starts over.
    Snapshot snapshot() noexcept;

private:
    ShortLock lock_;
    std::int64_t frames_ = 0;
    float peak_ = 0;
};

} // namespace tolvo
