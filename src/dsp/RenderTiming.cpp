#include "dsp/RenderTiming.h"

#include <algorithm>
#include <mutex>

namespace tolvo {

double RenderTiming::milliseconds(std::uint64_t ticks) const noexcept {
    return static_cast<double>(ticks) * timebase_.numer / timebase_.denom / 1'000'000.0;
}

void RenderTiming::record(std::uint64_t began, std::uint64_t ended, std::int64_t frames) noexcept {
    std::lock_guard guard(lock_);
    // Unsigned differences: an out-of-order pair must not wrap into an enormous figure.
    if (ended >= began) maxWorkMs_ = std::max(maxWorkMs_, milliseconds(ended - began));
    if (lastCallbackEnd_ != 0 && began >= lastCallbackEnd_) {
        const double gap = milliseconds(began - lastCallbackEnd_);
        maxGapMs_ = std::max(maxGapMs_, gap);
        // The nominal block duration is reckoned at 48 kHz whatever the device's rate.
        if (gap > 1.5 * static_cast<double>(frames) / 48.0) ++lateCallbacks_;
    }
    lastCallbackEnd_ = ended;
    ++callbacks_;
}

RenderTiming::Snapshot RenderTiming::snapshot() noexcept {
    std::lock_guard guard(lock_);
    const Snapshot result{callbacks_, lateCallbacks_, maxGapMs_, maxWorkMs_};
    callbacks_ = 0;
    lateCallbacks_ = 0;
    maxGapMs_ = 0;
    maxWorkMs_ = 0;
    return result;
}

} // namespace tolvo
