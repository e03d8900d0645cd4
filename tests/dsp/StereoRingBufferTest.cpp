#include "dsp/StereoRingBuffer.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

using namespace tolvo;

namespace {

// Writes a ramp, left = frame number and right = its negative, so every output sample tells which
// input position it was read from.
class RampWriter {
public:
    explicit RampWriter(StereoRingBuffer& ring) : ring_(ring) {}
    void write(std::int64_t frames) {
        std::vector<float> block(static_cast<std::size_t>(2 * frames));
        for (std::int64_t i = 0; i < frames; ++i) {
            block[2 * i] = static_cast<float>(next_ + i);
            block[2 * i + 1] = -static_cast<float>(next_ + i);
        }
        // The ring takes a count of samples, not frames, hence the factor 2. next_ moves on even
        // if the ring drops old audio, so a value names its position in everything written.
        ring_.write(block.data(), 2 * frames);
        next_ += frames;
    }
    std::int64_t written() const { return next_; }

private:
    StereoRingBuffer& ring_;
    std::int64_t next_ = 0;
};

struct Output {
    std::vector<float> left, right;
    // A fill value other than zero lets a test tell a block that was silenced from one that was
    // left alone.
    explicit Output(std::int64_t frames, float fill = 0) : left(frames, fill), right(frames, fill) {}
    void readFrom(StereoRingBuffer& ring, std::uint64_t nanos = 0) {
        ring.read(left.data(), right.data(), static_cast<std::int64_t>(left.size()), nanos);
    }
    bool silent() const {
        auto zero = [](float s) { return s == 0.0f; };
        return std::all_of(left.begin(), left.end(), zero) && std::all_of(right.begin(), right.end(), zero);
    }
};

void writeConstant(StereoRingBuffer& ring, std::int64_t frames, float left, float right) {
    std::vector<float> block(static_cast<std::size_t>(2 * frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        block[2 * i] = left;
        block[2 * i + 1] = right;
    }
    ring.write(block.data(), 2 * frames);
}

// Level of a sine from its RMS, in dB relative to amplitude: a sine of amplitude 0.5 has a mean
// square of 0.125, and sqrt(2 * 0.125) / 0.5 = 1 gives 0 dB. x must reach beyond from, or the
// division is by zero.
double rmsDB(const std::vector<float>& x, std::size_t from, double amplitude) {
    double sum = 0;
    for (std::size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
    return 20 * std::log10(std::sqrt(2 * sum / double(x.size() - from)) / amplitude);
}

} // namespace

TEST(StereoRingBuffer, SilentUntilPrimedThenFadesInOver480Frames) {
    // The fade's gain, read in one piece or across short reads; the converter starts from silence,
    // so its first frames (under the fade) are not the exact gain.
    for (const std::int64_t block : {512, 100}) {
        SCOPED_TRACE(block);
        StereoRingBuffer ring(48000, 6000, 8192);
        Output out(block);
        std::int64_t written = 0;
        // Stops short of the target: blocks of 512 end at 5632 frames and blocks of 100 at 5900.
        // The silent reads in between must take nothing out, or the 1000 frames that follow would
        // not reach 6000.
        while (written + block < 6000) {
            writeConstant(ring, block, 0.5f, -0.25f);
            written += block;
            out.readFrom(ring);
            ASSERT_TRUE(out.silent()) << "with " << written << " frames written";
        }
        writeConstant(ring, 1000, 0.5f, -0.25f);
        std::vector<float> left;
        while (left.size() < 600) {
            out.readFrom(ring);
            left.insert(left.end(), out.left.begin(), out.left.end());
            EXPECT_NEAR(out.right[0] / -0.25f, out.left[0] / 0.5f, 1e-6);
        }
        EXPECT_EQ(left[0], 0.0f);
        for (std::size_t k = 200; k < 600; ++k)
            ASSERT_NEAR(left[k], 0.5f * std::min(float(k) / 480.0f, 1.0f), 1e-4) << k;
        // Waiting for the first priming does not count as an underrun, unlike waiting to be primed
        // again after running dry.
        EXPECT_EQ(ring.snapshot().underruns, 0);
    }
}

TEST(StereoRingBuffer, RunningDryGivesCountedSilenceUntilPrimedAgain) {
    StereoRingBuffer ring(48000, 6000, 8192);
    writeConstant(ring, 6000, 1.0f, 1.0f);
    Output out(512);
    int audibleReads = 0;
    // The loop ends on the twelfth read, which is itself silent, so it adds the first of the four
    // underruns expected below.
    for (out.readFrom(ring); !out.silent(); out.readFrom(ring)) ++audibleReads;
    // 11 reads of 512 and the converter's look-ahead fit in 6000 frames; the twelfth does not.
    EXPECT_EQ(audibleReads, 11);
    for (int read = 0; read < 3; ++read) {
        out.readFrom(ring);
        EXPECT_TRUE(out.silent());
    }
    EXPECT_EQ(ring.snapshot().underruns, 4) << "every silent read for want of audio counts";

    writeConstant(ring, 6000, 1.0f, 1.0f);
    out.readFrom(ring);
    EXPECT_EQ(out.left[0], 0.0f); // primed again: the fade-in restarts
    EXPECT_NEAR(out.left[500], 1.0f, 1e-4);
}

TEST(StereoRingBuffer, AtTheTargetTheOutputIsTheInputInOrderAtRateOne) {
    // A small ring, so the reads wrap around it many times.
    StereoRingBuffer ring(4000, 1000, 8192);
    RampWriter writer(ring);
    writer.write(1000);
    Output out(256);
    std::int64_t readFrom = 0;
    std::int64_t buffered = -1;
    for (int cycle = 0; cycle < 40; ++cycle) {
        out.readFrom(ring);
        // Skips the 480 frames of the fade: the first pass checks nothing, the second starts at
        // 480 - 256 = 224, and later ones check the whole block.
        for (int i = std::max(0, 480 - 256 * cycle); i < 256; ++i) {
            ASSERT_NEAR(out.left[i], static_cast<float>(readFrom + i), 0.01) << "cycle " << cycle << " frame " << i;
            ASSERT_NEAR(out.right[i], -static_cast<float>(readFrom + i), 0.01);
        }
        readFrom += 256;
        const std::int64_t now = ring.snapshot().buffered;
        // One write and one read of 256 lie between two snapshots, so an equal count means that
        // the rate was exactly one. The first read is left out, since it also fills the
        // converter's look-ahead.
        if (cycle > 0) {
            ASSERT_EQ(now, buffered) << "each read consumes exactly its frames";
        }
        buffered = now;
        writer.write(256);
    }
    const auto s = ring.snapshot();
    EXPECT_EQ(s.framesRead, 40 * 256);
    EXPECT_EQ(s.framesWritten, writer.written());
    EXPECT_EQ(s.underruns, 0);
}

TEST(StereoRingBuffer, TheDelaySettlesOnTheTargetWhateverThePhaseAndDriftOfTheClocks) {
    // A writer and a reader on two clocks, with their time stamps. The input counts its frames
    // modulo 4096; an output frame tells which input frame it plays, and so the delay from that
    // frame's capture (the writer's block starts at its stamp) to its playing.
    struct Case {
        const char* name;
        std::int64_t writeFrames, readFrames;
        double ppm, phase;
    };
    const Case cases[] = {
        {"same clock, reader cycle shorter", 1024, 256, 0, 0.3},
        {"writer 100 ppm fast, reader cycle longer", 256, 1024, 100, 0.7},
        {"writer 100 ppm slow, writer cycle twice the reader's", 2048, 1024, -100, 0.5},
    };
    constexpr double rate = 48000;
    constexpr std::int64_t target = 2400; // 50 ms
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StereoRingBuffer ring(48000, target, 8192, rate);
        // At 100 ppm the writer runs at 48004.8 Hz, which adds 144 frames in 30 seconds. A ring
        // that read at a fixed rate would miss the limits of 2 frames below by far.
        const double writerRate = rate * (1 + c.ppm * 1e-6);
        const double start = 1.0; // seconds; 0 means "no time stamp"
        std::vector<float> block(static_cast<std::size_t>(2 * c.writeFrames));
        Output out(c.readFrames);
        std::int64_t writes = 0, reads = 0;
        double lowest = 1e9, highest = -1e9;
        const auto writeTime = [&](std::int64_t k) { return start + double(k * c.writeFrames) / writerRate; };
        const auto readTime = [&](std::int64_t k) {
            return start + (c.phase * double(c.readFrames) + double(k * c.readFrames)) / rate;
        };
        while (readTime(reads) < start + 40) {
            // Plays both sides in order of time, the writer first on a tie, so the ring sees calls
            // in the order the two clocks would give.
            if (writeTime(writes) <= readTime(reads)) {
                for (std::int64_t i = 0; i < c.writeFrames; ++i)
                    block[2 * i] = block[2 * i + 1] = static_cast<float>((writes * c.writeFrames + i) % 4096);
                ring.write(block.data(), 2 * c.writeFrames, static_cast<std::uint64_t>(writeTime(writes) * 1e9));
                ++writes;
                continue;
            }
            const double t = readTime(reads);
            out.readFrom(ring, static_cast<std::uint64_t>(t * 1e9));
            ++reads;
            if (t < start + 30) continue;
            for (std::int64_t i = 0; i < c.readFrames; ++i) {
                const double captured = (t + double(i) / rate - start) * writerRate; // frames captured by then
                const double played = captured - target;                             // what the target asks for
                const double nearest = std::fmod(played, 4096.0);
                if (nearest < 300 || nearest > 4096 - 300) continue; // keep away from the wrap
                // If 10000 frames are captured by now, frame 7600 is due and reads as 7600 - 4096
                // = 3504. An output of 3503 is one frame older, which makes the delay 2401.
                const double delay = target + (nearest - out.left[i]);
                lowest = std::min(lowest, delay);
                highest = std::max(highest, delay);
            }
        }
        EXPECT_GT(lowest, target - 2.0);
        EXPECT_LT(highest, target + 2.0);
        EXPECT_EQ(ring.snapshot().underruns, 0);
    }
}

TEST(StereoRingBuffer, AfterAStartOrAQuantumChangeTheDelaySettlesInTwoSecondsAndTheRateHoldsStill) {
    // Both sides on one graph clock, as one driver runs them, stamped with that clock's cycle times:
    // the writer's block at its capture, the reader's at its presentation, a device latency of two
    // quanta later. At the start the latency is not known yet for a few cycles; at 20 s the quantum
    // goes from 1024 to 256 frames on both sides. From 2 s after each the delay (capture of a frame
    // to its presentation) stays within 2 ms of the target; from 10 s after each, the rate hunts by
    // at most 1 ppm with one clock, and follows the drift of two.
    struct Case {
        const char* name;
        double ppm; // the writer's clock against the reader's
        double hunt;
    };
    const Case cases[] = {{"one clock", 0, 1e-6}, {"writer 50 ppm fast", 50, 10e-6}};
    constexpr double rate = 48000;
    constexpr std::int64_t target = 6000; // 125 ms
    constexpr double start = 1.0, change = 20.0, end = 40.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StereoRingBuffer ring(48000, target, 8192, rate);
        const double writerRate = rate * (1 + c.ppm * 1e-6);
        double writeAt = start, readAt = start;
        std::int64_t written = 0;
        std::vector<float> block;
        Output out(1024);
        double worstDelay = 0, worstAt = 0, lowestRate = 2, highestRate = 0;
        while (readAt < end) {
            const std::int64_t quantum = readAt < change ? 1024 : 256;
            if (writeAt <= readAt) {
                block.resize(static_cast<std::size_t>(2 * quantum));
                for (std::int64_t i = 0; i < quantum; ++i)
                    block[2 * i] = block[2 * i + 1] = static_cast<float>((written + i) % 4096);
                ring.write(block.data(), 2 * quantum, static_cast<std::uint64_t>(writeAt * 1e9));
                written += quantum;
                writeAt += double(quantum) / writerRate;
                continue;
            }
            const double latency = readAt < start + 0.1 ? 0.0 : 2.0 * double(quantum) / rate;
            out.left.resize(static_cast<std::size_t>(quantum));
            out.right.resize(static_cast<std::size_t>(quantum));
            out.readFrom(ring, static_cast<std::uint64_t>((readAt + latency) * 1e9));
            const double t = readAt;
            readAt += double(quantum) / rate;
            const double since = t < change ? t - start : t - change;
            if (since < 2.0) continue;
            const double played = 2.0 * double(quantum) / rate; // the latency once known
            for (std::int64_t i = 0; i < quantum; i += 16) {
                // The frame the target asks for, and the one played; near it, modulo 4096.
                const double wanted = (t + played + double(i) / rate - start) * writerRate - double(target);
                const double near = std::fmod(wanted, 4096.0);
                if (near < 300 || near > 4096 - 300) continue;
                double error = near - double(out.left[static_cast<std::size_t>(i)]);
                error -= 4096 * std::round(error / 4096);
                if (std::fabs(error) > worstDelay) {
                    worstDelay = std::fabs(error);
                    worstAt = t;
                }
            }
            if (since < 10.0) continue;
            const double r = ring.snapshot().readRate;
            lowestRate = std::min(lowestRate, r);
            highestRate = std::max(highestRate, r);
        }
        const double ratio = 1 + c.ppm * 1e-6;
        RecordProperty(std::string(c.name) + " worst delay error (frames)", std::to_string(worstDelay));
        RecordProperty(std::string(c.name) + " rate (ppm from the clocks' ratio)",
                       std::to_string((lowestRate - ratio) * 1e6) + " .. " + std::to_string((highestRate - ratio) * 1e6));
        EXPECT_LT(worstDelay, 0.002 * rate) << "at " << worstAt << " s";
        EXPECT_GT(lowestRate, ratio - c.hunt);
        EXPECT_LT(highestRate, ratio + c.hunt);
    }
}

TEST(StereoRingBuffer, TonesUpToTheTopOfTheBandKeepTheirLevelAtAnOffRate) {
    // The writer delivers a frame more per read than is read: the rate settles near 1.002, where
    // linear interpolation loses up to 4 dB at 20 kHz.
    struct Case {
        double rate, f;
    };
    for (const Case c : {Case{48000, 1000}, Case{48000, 16000}, Case{48000, 20000}, Case{44100, 20000}}) {
        SCOPED_TRACE(std::to_string(c.f) + " Hz at " + std::to_string(c.rate));
        const double f = c.f;
        StereoRingBuffer ring(48000, 2400, 8192, c.rate);
        std::vector<float> block(2 * 513);
        std::int64_t n = 0;
        const auto writeTone = [&] {
            for (std::size_t i = 0; i < 513; ++i, ++n)
                block[2 * i] = block[2 * i + 1] =
                    static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * double(n) / c.rate));
            ring.write(block.data(), 2 * 513);
        };
        for (int i = 0; i < 5; ++i) writeTone();
        Output out(512);
        std::vector<float> played;
        for (int cycle = 0; cycle < 2100; ++cycle) {
            if (cycle == 2000) ring.snapshot(); // settled: the rate has learnt the drift
            out.readFrom(ring);
            if (cycle >= 2000) played.insert(played.end(), out.left.begin(), out.left.end());
            writeTone();
        }
        EXPECT_NEAR(rmsDB(played, 0, 0.5), 0.0, 0.02);
        EXPECT_EQ(ring.snapshot().underruns, 0);
    }
}

TEST(StereoRingBuffer, OverfullRingJumpsToTheNewestAudioLessTheTargetAndFadesInAgain) {
    struct Case {
        const char* name;
        std::int64_t capacity, prime, extra;
    };
    // Each case crosses one limit only. The first read takes 512 frames plus 147 for the
    // converter: case one then holds 341 + 3000 = 3341, above 3 * 1000; case two holds 1341 + 2200
    // = 3541, above 7/8 of 4000 = 3500 but under three primes.
    const Case cases[] = {
        {"above three primes", 48000, 1000, 3000},
        {"above seven eighths", 4000, 2000, 2200}, // 1341 left after the read (the converter holds the rest)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StereoRingBuffer ring(c.capacity, c.prime, 8192);
        RampWriter writer(ring);
        writer.write(c.prime);
        Output out(512);
        out.readFrom(ring);
        ring.snapshot();
        writer.write(c.extra);

        out.readFrom(ring);
        const auto s = ring.snapshot();
        EXPECT_EQ(s.underruns, 1);    // the resync
        EXPECT_EQ(out.left[0], 0.0f); // fade-in restarted
        const std::int64_t from = writer.written() - c.prime;
        // Frame 240 is halfway through the fade. In the first case from is 4000 - 1000 = 3000, so
        // the expected value is 3240 * 0.5 = 1620.
        EXPECT_NEAR(out.left[240], static_cast<float>(from + 240) * 0.5f, 0.05);
        for (int i = 480; i < 512; ++i) ASSERT_NEAR(out.left[i], static_cast<float>(from + i), 0.05) << i;
    }
}

TEST(StereoRingBuffer, ADelayFarAboveTheTargetIsSkippedNotSlewed) {
    // A writer whose graph suddenly delivers a block ahead of its clock.
    StereoRingBuffer ring(48000, 2400, 8192);
    Output out(256);
    writeConstant(ring, 2400, 0.5f, 0.5f);
    for (int cycle = 0; cycle < 400; ++cycle) {
        out.readFrom(ring);
        writeConstant(ring, 256, 0.5f, 0.5f);
    }
    ASSERT_EQ(ring.snapshot().underruns, 0);
    const std::int64_t settled = ring.snapshot().buffered;
    // Puts 1024 extra frames on top of a target of 2400, which stays below both three primes
    // (7200) and seven eighths of the ring (42000). The jump must therefore come from the delay
    // itself being too long.
    writeConstant(ring, 1024, 0.5f, 0.5f);
    for (int cycle = 0; cycle < 100; ++cycle) { // half a second
        out.readFrom(ring);
        writeConstant(ring, 256, 0.5f, 0.5f);
    }
    EXPECT_EQ(ring.snapshot().underruns, 1) << "one jump back to the target";
    EXPECT_NEAR(ring.snapshot().buffered, settled, 64);
}

TEST(StereoRingBuffer, AWriteThatDoesNotFitIsDroppedWholeAndCounted) {
    StereoRingBuffer ring(1000, 200, 8192);
    RampWriter writer(ring);
    for (int i = 0; i < 5; ++i) writer.write(300); // the fourth and the fifth find 100 frames free
    auto s = ring.snapshot();
    EXPECT_EQ(s.buffered, 900);
    EXPECT_EQ(s.framesWritten, 1500) << "dropped frames were captured all the same";
    EXPECT_EQ(s.peak, 1499.0f);
    EXPECT_EQ(s.underruns, 2);

    Output out(20);
    out.readFrom(ring); // starts on the newest 200 frames held
    const float expected = static_cast<float>(700 + 19) * (19.0f / 480.0f);
    EXPECT_NEAR(out.left[19], expected, 0.05f * expected);

    // The read freed what it handed to the converter: the next write is taken whole.
    writer.write(300);
    s = ring.snapshot();
    EXPECT_EQ(s.underruns, 0);
    EXPECT_EQ(s.buffered, 900 - (719 + ring.lookaheadFrames() + 2) + 300);
}

TEST(StereoRingBuffer, RejectedWritesAndReadsLeaveEverythingAsItWas) {
    StereoRingBuffer ring(1000, 100, 8192);
    writeConstant(ring, 500, 0.5f, 0.5f);
    const auto before = ring.snapshot();

    std::vector<float> huge(2002, 1.0f);
    ring.write(huge.data(), 2002); // larger than the ring: dropped whole
    ring.write(huge.data(), 0);

    Output oversized(8193, 7.0f);
    oversized.readFrom(ring);
    // One frame above the largest read of 8192: the caller gets silence although 500 frames are
    // ready, and it is not counted as an underrun.
    EXPECT_TRUE(oversized.silent());

    Output untouched(4, 7.0f);
    ring.read(untouched.left.data(), untouched.right.data(), 0);
    EXPECT_EQ(untouched.left, std::vector<float>(4, 7.0f));

    const auto after = ring.snapshot();
    EXPECT_EQ(after.framesWritten, before.framesWritten);
    EXPECT_EQ(after.framesRead, 0);
    EXPECT_EQ(after.buffered, 500);
    // The peak was cleared by the first snapshot, and the rejected samples of 1.0 must not raise
    // it.
    EXPECT_EQ(after.peak, 0.0f);
    EXPECT_EQ(after.underruns, 0);
}

TEST(StereoRingBuffer, SnapshotReportsUnderrunsPlusResyncsAndResetsThem) {
    StereoRingBuffer ring(48000, 1000, 8192);
    writeConstant(ring, 1000, 0.9f, -0.3f);
    Output out(512);
    out.readFrom(ring);
    out.readFrom(ring); // too little left: underrun
    writeConstant(ring, 1000, 0.1f, 0.1f);
    out.readFrom(ring); // primes again
    writeConstant(ring, 3000, 0.1f, 0.1f);
    out.readFrom(ring); // above three primes: resync

    const auto first = ring.snapshot();
    EXPECT_EQ(first.underruns, 2);
    EXPECT_EQ(first.peak, 0.9f);
    EXPECT_EQ(first.framesWritten, 5000);
    // Three reads of 512: the one that ran dry is not counted, the one that resynchronised is.
    EXPECT_EQ(first.framesRead, 1536);

    const auto second = ring.snapshot();
    EXPECT_EQ(second.underruns, 0);
    EXPECT_EQ(second.peak, 0.0f);
    EXPECT_EQ(second.framesWritten, 5000);
    EXPECT_EQ(second.framesRead, 1536);
}

TEST(StereoRingBuffer, AReadNeedingMoreThanTheRingHoldsIsSilentAndCounted) {
    // Primed on a target shorter than the read: the read would run past the newest frame.
    StereoRingBuffer ring(48000, 100, 8192);
    writeConstant(ring, 600, 1.0f, 1.0f);
    Output out(512, 7.0f);
    out.readFrom(ring);
    EXPECT_TRUE(out.silent());
    EXPECT_EQ(ring.snapshot().underruns, 1);
}

TEST(StereoRingBuffer, AnUnpacedWriterReaderAndSnapshotKeepTheAudioWholeAndTheCountsTrue) {
    // Three threads at full speed, the writer and a watcher both taking snapshots. The writer's
    // ramp (left = frame number from 1, right = its negative) keeps the fill near its target, then
    // runs far ahead (drops, resyncs), then at half the reader's pace (underruns). Past every
    // fade-in the output must climb by the rate, one per frame within the converter's error, except
    // where a counted drop or resync broke the audio. TSan watches the samples themselves: the two
    // sides must never touch the same ones at once.
    constexpr std::int64_t block = 256, totalFrames = 800 * block, capacity = 4096;
    StereoRingBuffer ring(capacity, 1024, 8192);
    std::atomic<std::int64_t> asked{0}, counted{0}; // frames the reader asked for, silent or not
    std::atomic<bool> writerDone{false}, readerDone{false};
    std::atomic<bool> monotonic{true}, bounded{true};
    std::size_t writerAllocations = 0, readerAllocations = 0; // on every path the ring takes here
    std::int64_t framesWritten = 0, framesRead = 0; // the watcher's
    const auto look = [&] {
        const auto s = ring.snapshot();
        counted += s.underruns;
        if (s.buffered < 0 || s.buffered > capacity) bounded = false;
        return s;
    };

    // The fill below which a block leaves the delay about the target (the converter holds the
    // look-ahead and a read drains a block).
    const std::int64_t near = 1024 - ring.lookaheadFrames() - block / 2;
    std::thread writer([&] {
        std::vector<float> samples(2 * block);
        test::ScopedAllocationCheck check;
        for (std::int64_t n = 0; n < totalFrames; n += block) {
            const std::int64_t phase = (n / block) % 100;
            // Until the reader drew the fill down, or (should it be priming) asked for two blocks.
            for (const std::int64_t from = asked.load(); phase < 70 && look().buffered > near;)
                if (asked.load() >= from + 2 * block) break;
            for (const std::int64_t from = asked.load(); phase >= 85 && asked.load() < from + 2 * block;)
                std::this_thread::yield();
            for (std::int64_t i = 0; i < block; ++i) {
                samples[2 * i] = static_cast<float>(n + i + 1);
                samples[2 * i + 1] = -static_cast<float>(n + i + 1);
            }
            ring.write(samples.data(), 2 * block);
        }
        writerAllocations = check.allocations();
        writerDone = true;
    });
    std::thread watcher([&] {
        for (bool last = false; !last;) {
            last = readerDone.load();
            const auto s = look();
            if (s.framesWritten < framesWritten || s.framesRead < framesRead) monotonic = false;
            framesWritten = s.framesWritten;
            framesRead = s.framesRead;
        }
    });

    Output out(block);
    const std::int64_t smear = 4 * ring.lookaheadFrames();
    std::int64_t restarts = 0, breaks = 0, partial = 0, sinceRestart = 0, checked = 0, torn = 0;
    float previous = 0; // the last frame past a fade-in, or 0 when the one before was not
    float beforeBreak = 0;
    std::int64_t breakSpan = 0; // output frames since the last frame before a break
    {
        test::ScopedAllocationCheck check;
        for (int after = 0; after < 20; after += writerDone.load() ? 1 : 0) {
            out.readFrom(ring);
            asked += block;
            if (out.silent()) {
                previous = beforeBreak = 0;
                std::this_thread::yield();
                continue;
            }
            if (out.left[0] == 0.0f) {
                ++restarts;
                sinceRestart = 0;
                previous = beforeBreak = 0;
            }
            for (std::int64_t i = 0; i < block; ++i, ++sinceRestart, ++breakSpan) {
                if (sinceRestart < 480) continue;
                const float v = out.left[i];
                // The converter's error grows with the ramp's height (about 100 dB below it).
                const float tolerance = 0.25f + 3e-5f * v;
                torn += std::fabs(v + out.right[i]) > 0.01f * v;
                if (beforeBreak != 0.0f) {
                    // A drop takes out whole blocks: past the smear the ramp is that many blocks on.
                    const double skipped = double(v - beforeBreak) - double(breakSpan);
                    const double blocks = std::round(skipped / double(block));
                    partial += blocks < 1 || std::fabs(skipped - blocks * double(block)) > 4 * tolerance;
                    beforeBreak = 0;
                }
                if (previous != 0.0f && std::fabs(v - previous - 1.0f) > tolerance) {
                    ++breaks;
                    beforeBreak = previous;
                    breakSpan = 1;
                    sinceRestart = 480 - smear; // the converter spreads a step over its filter
                }
                previous = sinceRestart < 480 ? 0.0f : v;
                checked += previous != 0.0f;
            }
        }
        readerAllocations = check.allocations();
    }
    readerDone = true;
    writer.join();
    watcher.join();

    EXPECT_GT(checked, totalFrames / 4) << "too little audio got through to tell";
    EXPECT_GT(restarts, 2) << "the odd paths were not taken";
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(partial, 0) << "a break that was not a whole number of dropped blocks";
    EXPECT_LE(restarts - 1 + breaks, counted.load()) << restarts << " restarts, " << breaks << " breaks";
    EXPECT_TRUE(monotonic);
    EXPECT_TRUE(bounded);
    EXPECT_EQ(framesWritten, totalFrames);
    EXPECT_EQ(writerAllocations, 0u);
    EXPECT_EQ(readerAllocations, 0u);
}
