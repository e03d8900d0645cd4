#include "dsp/StreamStats.h"

#include "dsp/PeakMagnitude.h"

namespace tolvo {

void StreamStats::record(const float* samples, std::int64_t count, std::int64_t frames) noexcept {
    const float p = peakMagnitude(samples, count);
    figures_.update([&](Snapshot& figures) {
        figures.frames += frames;
        if (p > figures.peak) figures.peak = p;
    });
}

StreamStats::Snapshot StreamStats::snapshot() noexcept { return figures_.take(); }

} // namespace tolvo
