#pragma once

#include "runtime/SnapshotSlots.h"

#include <atomic>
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
// One writer thread, one reader thread, and any thread for `snapshot()`; none of them ever waits for
// another. The writer only publishes how far it has written; the reader owns its position and
// notices an overfull ring itself (the resync below), so neither touches the other's state. What the
// reader reads lies at most seven eighths of the ring behind the writer: only a single write of an
// eighth of the ring could reach it during a read. Positions and sizes are in samples (two per
// frame) unless named frames.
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
    struct WriterFigures {
        float peak = 0;
    };
    struct ReaderFigures {
        std::int64_t underruns = 0; // and resyncs
    };

    std::vector<float> storage_;
    const std::int64_t capacity_;
    const std::int64_t scratchCapacity_;
    const std::int64_t primeSamples_;
    // Samples written since construction; sample k lives at k mod capacity_. Stored by the writer.
    std::atomic<std::int64_t> written_{0};
    // Reader only, but for the published copies.
    std::int64_t readPosition_ = 0; // samples consumed since construction, even
    double readFraction_ = 0;       // [0, 1), in frames
    double readRate_ = 1.0;
    const double maxRateDeviation_ = 0.002;
    bool primed_ = false;
    std::int64_t rampRemaining_ = 0;
    const std::int64_t rampFrames_ = 480;
    std::atomic<std::int64_t> publishedReadPosition_{0};
    std::atomic<std::int64_t> framesRead_{0};
    SnapshotSlots<WriterFigures> writerFigures_;
    SnapshotSlots<ReaderFigures> readerFigures_;
};

} // namespace tolvo
