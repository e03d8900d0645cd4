#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

namespace tolvo {

// Carries interleaved stereo audio from a writer on one device clock to a reader on another. The
// reader resamples through a band-limited variable-ratio converter, consuming `readRate` input
// frames per output frame, and steers the rate so that the delay from the writer's newest block to
// the reader's output settles at the priming target; where one clock turns out to drive both, it
// copies at rate 1 instead, until the delay moves: the drift between two unsynchronised clocks
// is absorbed without a change of pitch beyond that drift. The delay is reckoned from the time
// stamps of the calls (monotonic nanoseconds), so it does not depend on how the two clocks' cycles
// happen to be phased. Until primed, after an underrun and for oversized reads it produces silence,
// never stale audio; every (re)start of reading fades in over 480 frames.
//
// One writer thread, one reader thread, and any thread for `snapshot()`; none of them waits for
// another. The writer fills only free space and the reader frees what it has handed to the
// converter, each publishing its own monotonic count, so the two never touch the same samples at
// once. Positions and sizes are in samples (two per frame) unless named frames.
class StereoRingBuffer {
public:
    struct Snapshot {
        std::int64_t framesWritten = 0; // handed to `write` since construction, dropped ones included
        std::int64_t framesRead = 0;    // since construction
        std::int64_t buffered = 0;      // frames
        float peak = 0;                 // since the last snapshot
        // Since the last snapshot: silent reads for want of audio, resyncs and writes dropped for
        // want of room.
        std::int64_t underruns = 0;
        double readRate = 1.0; // input frames per output frame of the latest read
    };

    // `sampleRate` converts the calls' time stamps into frames.
    StereoRingBuffer(std::int64_t capacityFrames, std::int64_t primeFrames, std::int64_t maxReadFrames,
                     double sampleRate = 48000.0);
    ~StereoRingBuffer();
    StereoRingBuffer(const StereoRingBuffer&) = delete;
    StereoRingBuffer& operator=(const StereoRingBuffer&) = delete;

    // While neither side runs (it may allocate): the stream's rate and the priming target in frames
    // at that rate. What the ring holds is dropped (it was at the old rate), and reading primes anew.
    void configure(double sampleRate, std::int64_t primeFrames);

    // Real time, writer: `count` interleaved samples (an even count) whose first frame was captured
    // at `nanos`. A write larger than the free space is dropped whole (and counted, unless it is
    // larger than the ring); the reader resyncs on what the ring holds.
    void write(const float* samples, std::int64_t count, std::uint64_t nanos = 0) noexcept;
    // Real time, reader: fills `frames` samples of each planar buffer, the first of which is played
    // at `nanos`. Where either side gives no time (0), the delay steered is the fill.
    void read(float* left, float* right, std::int64_t frames, std::uint64_t nanos = 0) noexcept;

    // Any thread; resets the peak and the underruns.
    Snapshot snapshot() noexcept;

    // Input frames the converter must hold beyond an output's position before it can produce it.
    std::int64_t lookaheadFrames() const noexcept { return lookahead_; }

private:
    // The writer's newest accepted block, handed to the reader whole through three slots: the
    // writer fills its own, swaps it for the one between them, and the reader swaps its own for
    // that one when the writer left a fresher one there.
    struct Newest {
        std::int64_t written = 0; // samples accepted, this block included
        std::uint64_t nanos = 0;  // its first frame's capture
        std::int64_t frames = 0;
    };
    static constexpr unsigned kFresh = 4;
    void publish(const Newest& newest) noexcept;
    void takeNewest() noexcept;

    double delayFrames(double position, std::uint64_t nanos) const noexcept;
    void applyRamp(float* left, float* right, std::int64_t frames, std::int64_t ramp) const noexcept;
    void resumeConverting() noexcept;
    void startReadingAt(double position) noexcept;
    std::int64_t available() const noexcept { return newest_.written - consumed_.load(std::memory_order_relaxed); }

    std::vector<float> storage_;
    const std::int64_t capacity_;
    const std::int64_t scratchCapacity_;
    std::int64_t primeSamples_;
    const double maxRateDeviation_ = 0.002;
    const std::int64_t rampFrames_ = 480;
    double sampleRate_;

    // Between the two sides.
    Newest slots_[3];
    std::atomic<unsigned> between_{1}; // a slot's index, with kFresh while the reader has not taken it
    std::atomic<std::int64_t> written_{0};  // the writer's: samples accepted (release)
    std::atomic<std::int64_t> consumed_{0}; // the reader's: samples handed to the converter (release)
    std::atomic<bool> copying_{false};      // the reader's: one clock, copied rather than converted

    // For `snapshot()`.
    std::atomic<std::int64_t> framesWritten_{0};
    std::atomic<std::int64_t> framesRead_{0};
    std::atomic<float> peak_{0};
    std::atomic<std::int64_t> underruns_{0};
    std::atomic<double> readRate_{1.0};

    // The writer's own.
    unsigned writerSlot_ = 0;

    // The reader's own.
    unsigned readerSlot_ = 2;
    Newest newest_;
    double outputPosition_ = 0; // input frame (counted since construction) of the next output frame
    bool primed_ = false;
    bool started_ = false; // primed at least once: silence from here on is for want of audio
    std::int64_t rampRemaining_ = 0;
    double filteredError_ = 0; // frames
    double driftCorrection_ = 0;
    std::int64_t oneClockFrames_ = 0; // read since the drift and the delay error last looked like two clocks
    // The converter, the input copied for it and its interleaved output.
    int quality_;
    SRC_STATE_tag* converter_ = nullptr;
    std::int64_t lookahead_ = 0;
    std::vector<float> input_;
    std::vector<float> output_;
};

} // namespace tolvo
