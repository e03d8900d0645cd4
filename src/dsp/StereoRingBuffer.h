#pragma once

#include "runtime/ShortLock.h"

#include <cstdint>
#include <vector>

namespace tolvo {

// Carries interleaved stereo audio from a writer on one device clock to a reader on another. The
// reader advances by `readRate` input frames per output frame, interpolating linearly, and nudges
// the rate by at most 0.2 % so the fill settles at the priming target: the drift between two
// unsynchronised clocks is absorbed without a sample-rate converter. Until primed, after an
// underrun and for oversized reads it produces silence, never stale audio; every (re)start of
// reading fades in over 480 frames.
//
// One writer thread, one reader thread, and any thread for `snapshot()`. Positions and sizes are in
// samples (two per frame) unless named frames.
class StereoRingBuffer {
public:
    struct Snapshot {
        std::int64_t framesWritten = 0; // since construction
        std::int64_t framesRead = 0;    // since construction
        std::int64_t buffered = 0;      // frames
        float peak = 0;                 // since the last snapshot
        std::int64_t underruns = 0;     // underruns and resynchronisations since the last snapshot
    };

    StereoRingBuffer(std::int64_t capacityFrames, std::int64_t primeFrames, std::int64_t maxReadFrames);
    StereoRingBuffer(const StereoRingBuffer&) = delete;
    StereoRingBuffer& operator=(const StereoRingBuffer&) = delete;

    // Real time, writer: `count` interleaved samples (an even count). A write larger than the ring
    // is dropped whole; overflow discards the oldest audio.
    void write(const float* samples, std::int64_t count) noexcept;
    // Real time, reader: fills `frames` samples of each planar buffer.
    void read(float* left, float* right, std::int64_t frames) noexcept;

    Snapshot snapshot() noexcept;

private:
    std::vector<float> storage_;
    const std::int64_t capacity_;
    const std::int64_t scratchCapacity_;
    const std::int64_t primeSamples_;
    std::int64_t readIndex_ = 0; // even
    double readFraction_ = 0;    // [0, 1), in frames
    std::int64_t writeIndex_ = 0;
    double readRate_ = 1.0;
    const double maxRateDeviation_ = 0.002;
    std::int64_t available_ = 0; // 0 ... capacity_
    bool primed_ = false;
    std::int64_t rampRemaining_ = 0;
    const std::int64_t rampFrames_ = 480;
    ShortLock lock_;
    std::int64_t framesWritten_ = 0;
    std::int64_t framesRead_ = 0;
    float peak_ = 0;
    std::int64_t underruns_ = 0;
    std::int64_t resyncs_ = 0;
};

} // namespace tolvo
