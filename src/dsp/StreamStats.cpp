#include "dsp/StreamStats.h"

#include "dsp/PeakMagnitude.h"
#include "runtime/AtomicMax.h"

#include <algorithm>

namespace tolvo {

void StreamStats::record(const float* samples, std::int64_t count, std::int64_t frames) noexcept {
    frames_.fetch_add(frames, std::memory_order_relaxed);
    raiseTo(peak_, peakMagnitude(samples, count));
}

void StreamStats::recordPlanar(const float* left, const float* right, std::int64_t frames) noexcept {
    frames_.fetch_add(frames, std::memory_order_relaxed);
    raiseTo(peak_, std::max(peakMagnitude(left, frames), peakMagnitude(right, frames)));
}

StreamStats::Snapshot StreamStats::snapshot() noexcept {
    return {frames_.exchange(0, std::memory_order_relaxed), peak_.exchange(0, std::memory_order_relaxed)};
}

} // namespace tolvo
