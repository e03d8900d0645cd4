#pragma once

#include <atomic>
#include <cstdint>

namespace tolvo {

// Counts captured frames and their peak between two snapshots of the signal monitor. The audio
// thread adds to the figures and the snapshot takes them with an exchange each, so neither waits
// for the other; a block recorded during a snapshot may count its frames in one and its peak in
// the next.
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
    // Real time: one block of `frames` frames of two planar channels.
    void recordPlanar(const float* left, const float* right, std::int64_t frames) noexcept;
    // Returns the counts since the last snapshot and starts over.
    Snapshot snapshot() noexcept;

private:
    std::atomic<std::int64_t> frames_{0};
    std::atomic<float> peak_{0};
    static_assert(std::atomic<float>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);
};

} // namespace tolvo
