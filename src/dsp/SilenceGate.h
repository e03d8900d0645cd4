#pragma once

#include <cstdint>

namespace tolvo {

// Notices a capture that has delivered nothing but digital silence for `limit` frames and then
// closes, so the processor can hold the output and the equalizer at rest; the first block with any
// non-zero sample opens it again. Touched by the audio thread only, hence no lock.
class SilenceGate {
public:
    // Real time: `count` samples forming `frames` frames. Answers whether the block is gated.
    bool check(const float* samples, std::int64_t count, std::int64_t frames, std::int64_t limit) noexcept;
    // Real time: `frames` frames of two planar channels.
    bool checkPlanar(const float* left, const float* right, std::int64_t frames, std::int64_t limit) noexcept;

private:
    bool follow(bool silent, std::int64_t frames, std::int64_t limit) noexcept;

    std::int64_t silentFrames_ = 0; // capped at the limit
    bool gated_ = false;
};

} // namespace tolvo
