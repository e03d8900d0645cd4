#include "dsp/StreamStats.h"

#include <cmath>
#include <mutex>

namespace tolvo {

void StreamStats::record(const float* samples, std::int64_t count, std::int64_t frames) noexcept {
    float p = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const float magnitude = std::fabs(samples[i]);
        if (magnitude > p) p = magnitude; // false for NaN, which is thereby ignored
    }
    std::lock_guard guard(lock_);
    frames_ += frames;
    if (p > peak_) peak_ = p;
}

StreamStats::Snapshot StreamStats::snapshot() noexcept {
    std::lock_guard guard(lock_);
    const Snapshot result{frames_, peak_};
    frames_ = 0;
    peak_ = 0;
    return result;
}

} // namespace tolvo
