#pragma once

#include <atomic>
#include <cstdint>

namespace tolvo {

// Fades the output in after a start and out before a stop, so the path never starts or ends with
// a click. `fadeIn`/`fadeOut` come from the thread that starts or stops the processor; `apply` and
// `applyPlanar` run on the audio thread. A ramp carries over as many blocks as it needs; a new
// ramp replaces a running one from the audio thread's next block on. Once faded out the stream
// stays zeroed until `fadeIn`.
//
// The control side only posts the new ramp in one atomic word; the audio thread takes it at its
// next block and alone keeps the ramp's progress, so neither side ever waits for the other.
class FadeRamp {
public:
    FadeRamp() = default;
    FadeRamp(const FadeRamp&) = delete;
    FadeRamp& operator=(const FadeRamp&) = delete;

    // Control side.
    void fadeIn(std::int64_t frames) noexcept;
    void fadeOut(std::int64_t frames) noexcept;

    // Real time, one thread at a time: in place on `frames` interleaved frames of `channels` samples each.
    void apply(float* samples, std::int64_t frames, int channels) noexcept;
    // Real time: in place on two planar buffers of `frames` samples each.
    void applyPlanar(float* left, float* right, std::int64_t frames) noexcept;

private:
    struct Step {
        float direction;
        std::int64_t remaining; // before this block
        std::int64_t total;
    };
    void post(std::int64_t frames, std::uint64_t direction) noexcept;
    Step take(std::int64_t frames) noexcept;

    // The latest ramp posted and not yet taken: frames << 2 | 1 (in) or 2 (out); 0 none.
    std::atomic<std::uint64_t> posted_{0};
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    // The audio thread's own.
    std::int64_t remaining_ = 0;
    std::int64_t total_ = 0;
    float direction_ = 0; // +1 fading in, -1 fading out, 0 no ramp ever begun
};

} // namespace tolvo
