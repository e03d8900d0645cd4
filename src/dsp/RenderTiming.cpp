#include "dsp/RenderTiming.h"

#include "runtime/AtomicMax.h"

namespace tolvo {

double RenderTiming::milliseconds(std::uint64_t ticks) const noexcept {
    return static_cast<double>(ticks) * timebase_.numer / timebase_.denom / 1'000'000.0;
}

void RenderTiming::record(std::uint64_t began, std::uint64_t ended, std::int64_t frames) noexcept {
    // Unsigned differences: an out-of-order pair must not wrap into an enormous figure.
    if (ended >= began) raiseTo(maxWorkMs_, milliseconds(ended - began));
    if (lastCallbackEnd_ != 0 && began >= lastCallbackEnd_) {
        const double gap = milliseconds(began - lastCallbackEnd_);
        raiseTo(maxGapMs_, gap);
        // The nominal block duration is reckoned at 48 kHz whatever the device's rate.
        if (gap > 1.5 * static_cast<double>(frames) / 48.0) lateCallbacks_.fetch_add(1, std::memory_order_relaxed);
    }
    lastCallbackEnd_ = ended;
    callbacks_.fetch_add(1, std::memory_order_relaxed);
}

RenderTiming::Snapshot RenderTiming::snapshot() noexcept {
    return {callbacks_.exchange(0, std::memory_order_relaxed), lateCallbacks_.exchange(0, std::memory_order_relaxed),
            maxGapMs_.exchange(0, std::memory_order_relaxed), maxWorkMs_.exchange(0, std::memory_order_relaxed)};
}

} // namespace tolvo
