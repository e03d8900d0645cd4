#pragma once

#include "runtime/ShortLock.h"

#include <cstdint>

namespace tolvo {

// Fades the output in after a start and out before a stop, so the path never starts or ends with
// a click. `fadeIn`/`fadeOut` come from the thread that starts or stops the processor; `apply` and
// `applyPlanar` run on the audio thread. A ramp carries over as many blocks as it needs; a new
// ramp replaces a running one at once. Once faded out the stream stays zeroed until `fadeIn`.
class FadeRamp {
public:
    FadeRamp() = default;
    FadeRamp(const FadeRamp&) = delete;
    FadeRamp& operator=(const FadeRamp&) = delete;

    // Control side.
    void fadeIn(std::int64_t frames) noexcept;
    void fadeOut(std::int64_t frames) noexcept;

    // Real time: in place on `frames` interleaved frames of `channels` samples each.
    void apply(float* samples, std::int64_t frames, int channels) noexcept;
    // Real time: in place on two planar buffers of `frames` samples each.
    void applyPlanar(float* left, float* right, std::int64_t frames) noexcept;

private:
    struct Step {
        float direction;
        std::int64_t remaining; // before this block
        std::int64_t total;
    };
    void begin(std::int64_t frames, float direction) noexcept;
    Step take(std::int64_t frames) noexcept;

    ShortLock lock_;
    std::int64_t remaining_ = 0;
    std::int64_t total_ = 0;
    float direction_ = 0; // +1 fading in, -1 fading out, 0 no ramp ever begun
};

} // namespace tolvo
