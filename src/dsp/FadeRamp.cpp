#include "dsp/FadeRamp.h"

#include <algorithm>

namespace tolvo {

namespace {

constexpr std::uint64_t kFadingIn = 1;
constexpr std::uint64_t kFadingOut = 2;
constexpr std::int64_t kLongestRamp = (std::int64_t{1} << 61) - 1; // leaves room for the direction

// Shared by the interleaved and planar forms: `scale(i, gain)` multiplies frame i by gain and
// `clear(i)` zeroes it.
template <typename Scale, typename Clear>
void run(float direction, std::int64_t r, std::int64_t n, std::int64_t frames, Scale scale, Clear clear) {
    if (direction < 0 && r <= 0) {
        for (std::int64_t i = 0; i < frames; ++i) clear(i);
        return;
    }
    if (r < 1) return; // finished fade-in: untouched
    const std::int64_t onRamp = std::min(r, frames);
    const float total = static_cast<float>(n);
    for (std::int64_t i = 0; i < onRamp; ++i) {
        const float t = static_cast<float>(n + i - r) / total;
        scale(i, direction > 0 ? t : 1.0f - t);
    }
    if (direction < 0)
        for (std::int64_t i = onRamp; i < frames; ++i) clear(i);
}

} // namespace

void FadeRamp::post(std::int64_t frames, std::uint64_t direction) noexcept {
    // A ramp of no frames and one of fewer than none shape every block alike.
    const auto length = static_cast<std::uint64_t>(std::clamp<std::int64_t>(frames, 0, kLongestRamp));
    posted_.store(length << 2 | direction, std::memory_order_release);
}

void FadeRamp::fadeIn(std::int64_t frames) noexcept { post(frames, kFadingIn); }
void FadeRamp::fadeOut(std::int64_t frames) noexcept { post(frames, kFadingOut); }

FadeRamp::Step FadeRamp::take(std::int64_t frames) noexcept {
    // A plain load first: most blocks find nothing posted and need no read-modify-write.
    if (posted_.load(std::memory_order_relaxed) != 0) {
        if (const std::uint64_t ramp = posted_.exchange(0, std::memory_order_acquire); ramp != 0) {
            remaining_ = static_cast<std::int64_t>(ramp >> 2);
            total_ = std::max<std::int64_t>(remaining_, 1);
            direction_ = (ramp & 3) == kFadingIn ? 1.0f : -1.0f;
        }
    }
    Step step{direction_, remaining_, total_};
    if (direction_ != 0) remaining_ = std::max<std::int64_t>(remaining_ - frames, 0);
    return step;
}

void FadeRamp::apply(float* samples, std::int64_t frames, int channels) noexcept {
    if (frames < 1 || channels < 1) return;
    const Step step = take(frames);
    if (step.direction == 0) return;
    run(step.direction, step.remaining, step.total, frames,
        [&](std::int64_t i, float gain) {
            float* frame = samples + i * channels;
            for (int c = 0; c < channels; ++c) frame[c] *= gain;
        },
        [&](std::int64_t i) { std::fill_n(samples + i * channels, channels, 0.0f); });
}

void FadeRamp::applyPlanar(float* left, float* right, std::int64_t frames) noexcept {
    if (frames < 1) return;
    const Step step = take(frames);
    if (step.direction == 0) return;
    run(step.direction, step.remaining, step.total, frames,
        [&](std::int64_t i, float gain) {
            left[i] *= gain;
            right[i] *= gain;
        },
        [&](std::int64_t i) { left[i] = right[i] = 0.0f; });
}

} // namespace tolvo
