#include "dsp/RenderTiming.h"

#include <algorithm>

namespace tolvo {

double RenderTiming::milliseconds(std::uint64_t ticks) const noexcept {
    return static_cast<double>(ticks) * timebase_.numer / timebase_.denom / 1'000'000.0;
}

void RenderTiming::record(std::uint64_t began, std::uint64_t ended, std::int64_t frames) noexcept {
    // Unsigned differences: an out-of-order pair must not wrap into an enormous figure.
    const double work = ended >= began ? milliseconds(ended - began) : 0;
    const bool measured = lastCallbackEnd_ != 0 && began >= lastCallbackEnd_;
    const double gap = measured ? milliseconds(began - lastCallbackEnd_) : 0;
    // The nominal block duration is reckoned at 48 kHz whatever the device's rate.
    const bool late = measured && gap > 1.5 * static_cast<double>(frames) / 48.0;
    lastCallbackEnd_ = ended;
    figures_.update([&](Snapshot& figures) {
        figures.maxWorkMs = std::max(figures.maxWorkMs, work);
        figures.maxGapMs = std::max(figures.maxGapMs, gap);
        if (late) ++figures.lateCallbacks;
        ++figures.callbacks;
    });
}

RenderTiming::Snapshot RenderTiming::snapshot() noexcept { return figures_.take(); }

} // namespace tolvo
