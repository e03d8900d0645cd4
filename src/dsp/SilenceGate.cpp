#include "dsp/SilenceGate.h"

#include <algorithm>

namespace tolvo {

bool SilenceGate::check(const float* samples, std::int64_t count, std::int64_t frames, std::int64_t limit) noexcept {
    // Both zeros are silence; a NaN compares unequal and so counts as signal.
    const bool silent = std::all_of(samples, samples + std::max<std::int64_t>(count, 0), [](float s) { return s == 0.0f; });
    if (!silent) {
        silentFrames_ = 0;
        gated_ = false;
        return false;
    }
    const std::int64_t seen = silentFrames_ + frames;
    silentFrames_ = std::min(seen, limit);
    if (seen >= limit) gated_ = true;
    return gated_;
}

} // namespace tolvo
