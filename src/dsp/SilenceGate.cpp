#include "dsp/SilenceGate.h"

#include <algorithm>

namespace tolvo {

namespace {

// Both zeros are silence; a NaN compares unequal and so counts as signal.
bool allZero(const float* samples, std::int64_t count) noexcept {
    return std::all_of(samples, samples + std::max<std::int64_t>(count, 0), [](float s) { return s == 0.0f; });
}

} // namespace

bool SilenceGate::check(const float* samples, std::int64_t count, std::int64_t frames, std::int64_t limit) noexcept {
    return follow(allZero(samples, count), frames, limit);
}

bool SilenceGate::checkPlanar(const float* left, const float* right, std::int64_t frames, std::int64_t limit) noexcept {
    return follow(allZero(left, frames) && allZero(right, frames), frames, limit);
}

bool SilenceGate::follow(bool silent, std::int64_t frames, std::int64_t limit) noexcept {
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
