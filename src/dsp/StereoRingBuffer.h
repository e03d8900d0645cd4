#pragma once

#include "runtime/SnapshotSlots.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

namespace tolvo {

// Carries interleaved stereo audio from a writer on one device clock to a reader on another. The
// reader resamples through a band-limited variable-ratio converter, consuming `readRate` input
// frames per output frame, and steers the rate so that the delay from the writer's newest block to
// the reader's output settles at the priming target: the drift between two unsynchronised clocks
// is absorbed without a change of pitch beyond that drift. The delay is reckoned from the time
// stamps of the calls (monotonic nanoseconds), so it does not depend on how the two clocks' cycles
// happen to be phased. Until primed, after an underrun and for oversized reads it produces silence,
// never stale audio; every (re)start of reading fades in over 480 frames.
//
// One writer thread, one reader thread, and any thread for `snapshot()`; none of them ever waits for
// another. The writer only publishes how far it has written (and when); the reader owns its
// position and notices an overfull ring itself (the resync below), so neither touches the other's
// state. The reader copies the input it needs behind the writer and checks afterwards that no write
// begun meanwhile reached it; what it reads lies at most seven eighths of the ring behind the
// writer, so only a single write of an eighth of the ring could. Positions and sizes are in samples
// (two per frame) unless named frames.
class StereoRingBuffer {
public:
    struct Snapshot {
        std::int64_t framesWritten = 0; // since construction
        std::int64_t framesRead = 0;    // since construction
        std::int64_t buffered = 0;      // frames
        float peak = 0;                 // since the last snapshot
        std::int64_t underruns = 0;     // silent reads for want of audio and resyncs since the last snapshot
    };

    // `sampleRate` converts the calls' time stamps into frames.
    StereoRingBuffer(std::int64_t capacityFrames, std::int64_t primeFrames, std::int64_t maxReadFrames,
                     double sampleRate = 48000.0);
    ~StereoRingBuffer();
    StereoRingBuffer(const StereoRingBuffer&) = delete;
    StereoRingBuffer& operator=(const StereoRingBuffer&) = delete;

    // Before audio flows, while neither side runs (it may allocate): the stream's rate and the
    // priming target in frames at that rate.
    void configure(double sampleRate, std::int64_t primeFrames);

    // Real time, writer: `count` interleaved samples (an even count) whose first frame was captured
    // at `nanos`. A write larger than the ring is dropped whole; overflow discards the oldest audio.
    void write(const float* samples, std::int64_t count, std::uint64_t nanos = 0) noexcept;
    // Real time, reader: fills `frames` samples of each planar buffer, the first of which is played
    // at `nanos`. Where either side gives no time (0), the delay steered is the fill.
    void read(float* left, float* right, std::int64_t frames, std::uint64_t nanos = 0) noexcept;

    Snapshot snapshot() noexcept;

    // Input frames the converter must hold beyond an output's position before it can produce it.
    std::int64_t lookaheadFrames() const noexcept { return lookahead_; }

private:
    // The writer's newest block as the reader sees it.
    struct LastWrite {
        std::int64_t end = 0; // samples written since construction
        std::int64_t frames = 0;
        std::uint64_t nanos = 0;
    };
    // One per write, in a small circle: the reader takes the newest and checks that the writer has
    // not come round to it again meanwhile.
    struct WriteRecord {
        std::atomic<std::int64_t> end{0};
        std::atomic<std::int64_t> frames{0};
        std::atomic<std::uint64_t> nanos{0};
    };
    static constexpr std::uint64_t kWriteRecords = 4;
    struct WriterFigures {
        float peak = 0;
    };
    struct ReaderFigures {
        std::int64_t underruns = 0;
        std::int64_t resyncs = 0;
    };

    LastWrite lastWrite() const noexcept;
    // Hands the converter the input this read needs (the number of frames), or answers -1 for silence.
    std::int64_t handOverInput(std::int64_t frames, std::uint64_t nanos, double& rate, std::int64_t& ramp) noexcept;
    double delayFrames(double position, std::uint64_t nanos, const LastWrite& newest) const noexcept;
    void startReadingAt(double position) noexcept;

    std::vector<float> storage_; // accessed atomically only: the reader copies while the writer writes
    const std::int64_t capacity_;
    const std::int64_t scratchCapacity_;

    // The writer's own, but for what it publishes. Sample k lives at k mod capacity_.
    std::int64_t written_ = 0;
    std::atomic<std::int64_t> writing_{0}; // the end of the write under way, raised before any slot changes
    std::array<WriteRecord, kWriteRecords> writeRecords_;
    std::atomic<std::uint64_t> writes_{0}; // write n is in record n mod kWriteRecords
    SnapshotSlots<WriterFigures> writerFigures_;

    // The reader's own, but for what it publishes.
    std::int64_t primeSamples_;
    std::int64_t consumed_ = 0;  // even: samples handed to the converter (or skipped) since construction
    std::int64_t available_ = 0; // 0 ... capacity_, not yet handed to the converter, as of this read
    double outputPosition_ = 0;  // input frame (counted since construction) of the next output frame
    double readRate_ = 1.0;
    const double maxRateDeviation_ = 0.002;
    bool primed_ = false;
    bool started_ = false; // primed at least once: silence from here on is for want of audio
    std::int64_t rampRemaining_ = 0;
    const std::int64_t rampFrames_ = 480;
    double sampleRate_;
    double filteredError_ = 0; // frames
    double driftCorrection_ = 0;
    std::atomic<std::int64_t> publishedConsumed_{0};
    std::atomic<std::int64_t> framesRead_{0};
    SnapshotSlots<ReaderFigures> readerFigures_;
    // The converter, the input copied for it and its interleaved output.
    int quality_;
    SRC_STATE_tag* converter_ = nullptr;
    std::int64_t lookahead_ = 0;
    std::vector<float> input_;
    std::vector<float> output_;
};

} // namespace tolvo
