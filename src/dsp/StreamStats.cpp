#include "dsp/StreamStats.h"

#include "dsp/PeakMagnitude.h"

#include <mutex>

namespace tolvo {

void StreamStats::record(const float* samples, std::int64_t count, std::int64_t frames) noexcept {
    const float p = peakMagnitude(samples, count);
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
