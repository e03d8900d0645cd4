#include "dsp/StereoRingBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    explicit Output(std::int64_t frames, float fill = 0) : left(frames, fill), right(frames, fill) {}
    void readFrom(StereoRingBuffer& ring) { ring.read(left.data(), right.data(), static_cast<std::int64_t>(left.size())); }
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

} // namespace

TEST(StereoRingBuffer, SilentUntilPrimedThenFadesInOver480Frames) {
    StereoRingBuffer ring(48000, 6000, 8192);
    Output out(512);
    for (int block = 0; block < 11; ++block) { // 11 * 512 = 5632 < 6000
        writeConstant(ring, 512, 0.5f, -0.25f);
        out.readFrom(ring);
        ASSERT_TRUE(out.silent()) << "block " << block;
    }
    writeConstant(ring, 512, 0.5f, -0.25f);
    out.readFrom(ring);
    for (int k = 0; k < 512; ++k) {
        const float gain = k < 480 ? static_cast<float>(k) / 480.0f : 1.0f;
        ASSERT_EQ(out.left[k], 0.5f * gain) << k;
        ASSERT_EQ(out.right[k], -0.25f * gain) << k;
    }
    EXPECT_EQ(ring.snapshot().underruns, 0);
}

TEST(StereoRingBuffer, FadeInContinuesAcrossShortReads) {
    StereoRingBuffer ring(48000, 1000, 8192);
    writeConstant(ring, 2000, 1.0f, 1.0f);
    std::vector<float> gains;
    Output out(100);
    for (int read = 0; read < 6; ++read) {
        out.readFrom(ring);
        gains.insert(gains.end(), out.left.begin(), out.left.end());
    }
    for (int k = 0; k < 600; ++k) ASSERT_EQ(gains[k], k < 480 ? static_cast<float>(k) / 480.0f : 1.0f) << k;
}

TEST(StereoRingBuffer, DrainsToOneCountedUnderrunThenStaysSilentUntilPrimedAgain) {
    StereoRingBuffer ring(48000, 6000, 8192);
    writeConstant(ring, 6000, 1.0f, 1.0f);
    Output out(512);
    int audibleReads = 0;
    for (;;) {
        const std::int64_t buffered = ring.snapshot().buffered;
        out.readFrom(ring);
        if (buffered < 514) {
            EXPECT_TRUE(out.silent());
            break;
        }
        ASSERT_FALSE(out.silent()) << "with " << buffered << " frames buffered";
        ++audibleReads;
    }
    EXPECT_EQ(audibleReads, 11);
    EXPECT_EQ(ring.snapshot().underruns, 1); // the per-loop snapshots saw none before the underrun

    for (int read = 0; read < 3; ++read) {
        out.readFrom(ring);
        EXPECT_TRUE(out.silent());
    }
    EXPECT_EQ(ring.snapshot().underruns, 0); // waiting to prime is not another underrun

    writeConstant(ring, 6000, 1.0f, 1.0f);
    out.readFrom(ring);
    EXPECT_EQ(out.left[0], 0.0f); // primed again: the fade-in restarts
    EXPECT_EQ(out.left[500], 1.0f);
}

TEST(StereoRingBuffer, AtTheTargetFillEachReadConsumesExactlyItsFramesInOrder) {
    // A small ring, so the reads wrap around it many times.
    StereoRingBuffer ring(4000, 1000, 8192);
    RampWriter writer(ring);
    writer.write(1000);
    Output out(512);
    std::int64_t readFrom = 0;
    for (int cycle = 0; cycle < 40; ++cycle) {
        out.readFrom(ring);
        for (int i = cycle == 0 ? 480 : 0; i < 512; ++i) {
            ASSERT_EQ(out.left[i], static_cast<float>(readFrom + i)) << "cycle " << cycle << " frame " << i;
            ASSERT_EQ(out.right[i], -static_cast<float>(readFrom + i));
        }
        readFrom += 512;
        ASSERT_EQ(ring.snapshot().buffered, 1000 - 512);
        writer.write(512);
    }
    const auto s = ring.snapshot();
    EXPECT_EQ(s.framesRead, 40 * 512);
    EXPECT_EQ(s.framesWritten, writer.written());
    EXPECT_EQ(s.underruns, 0);
}

TEST(StereoRingBuffer, RateMovesFivePercentPerReadTowardsTheSaturatedTarget) {
    // Reading a ramp, the step between output samples is the rate used for that read.
    struct Case {
        const char* name;
        std::int64_t fill;
        double rates[3];
    };
    const Case cases[] = {
        {"10% above", 4400, {1.0001, 1.000195, 1.00028525}},
        {"10% below", 3600, {0.9999, 0.999805, 0.99971475}},
        {"at target", 4000, {1.0, 1.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StereoRingBuffer ring(48000, 4000, 8192);
        RampWriter writer(ring);
        Output out(1024);
        writer.write(4000);
        out.readFrom(ring); // primes at the target: rate 1, exactly 1024 frames consumed
        writer.write(c.fill - (4000 - 1024));
        for (double expected : c.rates) {
            out.readFrom(ring);
            EXPECT_NEAR((out.left[1000] - out.left[500]) / 500.0, expected, 2e-6);
            writer.write(1024);
        }
    }
}

TEST(StereoRingBuffer, OverfullRingJumpsToTheNewestAudioLessThePrimeAndFadesInAgain) {
    struct Case {
        const char* name;
        std::int64_t capacity, prime, extra;
    };
    const Case cases[] = {
        {"above three primes", 48000, 1000, 3000}, // 488 + 3000 > 3000
        {"above seven eighths", 4000, 2000, 2100}, // 1488 + 2100 > 3500, below 6000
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
        EXPECT_EQ(s.underruns, 1);                // the resync
        EXPECT_EQ(s.buffered, c.prime - 512);     // rate 1 again, so exactly one read consumed
        EXPECT_EQ(out.left[0], 0.0f);             // fade-in restarted
        const std::int64_t from = writer.written() - c.prime;
        EXPECT_EQ(out.left[240], static_cast<float>(from + 240) * 0.5f);
        for (int i = 480; i < 512; ++i) ASSERT_EQ(out.left[i], static_cast<float>(from + i)) << i;
    }
}

TEST(StereoRingBuffer, OverflowDiscardsTheOldestAudio) {
    StereoRingBuffer ring(1000, 200, 8192);
    RampWriter writer(ring);
    for (int i = 0; i < 5; ++i) writer.write(300);
    auto s = ring.snapshot();
    EXPECT_EQ(s.buffered, 1000);
    EXPECT_EQ(s.framesWritten, 1500);
    EXPECT_EQ(s.peak, 1499.0f);

    Output out(100);
    out.readFrom(ring); // resynchronises onto the newest 200 frames
    EXPECT_EQ(out.left[50], static_cast<float>(1300 + 50) * (50.0f / 480.0f));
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
    EXPECT_TRUE(oversized.silent());

    Output untouched(4, 7.0f);
    ring.read(untouched.left.data(), untouched.right.data(), 0);
    EXPECT_EQ(untouched.left, std::vector<float>(4, 7.0f));

    const auto after = ring.snapshot();
    EXPECT_EQ(after.framesWritten, before.framesWritten);
    EXPECT_EQ(after.framesRead, 0);
    EXPECT_EQ(after.buffered, 500);
    EXPECT_EQ(after.peak, 0.0f);
    EXPECT_EQ(after.underruns, 0);
}

TEST(StereoRingBuffer, SnapshotReportsUnderrunsPlusResyncsAndResetsThem) {
    StereoRingBuffer ring(48000, 1000, 8192);
    writeConstant(ring, 1000, 0.9f, -0.3f);
    Output out(512);
    out.readFrom(ring);
    out.readFrom(ring); // 488 left: underrun
    writeConstant(ring, 3000, 0.1f, 0.1f);
    out.readFrom(ring); // primes with 3488 > 3 * 1000: resync

    const auto first = ring.snapshot();
    EXPECT_EQ(first.underruns, 2);
    EXPECT_EQ(first.peak, 0.9f);
    EXPECT_EQ(first.framesWritten, 4000);
    EXPECT_EQ(first.framesRead, 1024);

    const auto second = ring.snapshot();
    EXPECT_EQ(second.underruns, 0);
    EXPECT_EQ(second.peak, 0.0f);
    EXPECT_EQ(second.framesWritten, 4000);
    EXPECT_EQ(second.framesRead, 1024);
}

TEST(StereoRingBuffer, ReadThatWouldRunPastTheNewestFrameIsAnUnderrun) {
    // A long read at a raised rate consumes more than the one spare frame of the fill check.
    {
        SCOPED_TRACE("long read at a raised rate");
        StereoRingBuffer ring(48000, 6000, 8192);
        RampWriter writer(ring);
        writer.write(7000);
        Output small(512);
        for (int i = 0; i < 120; ++i) { // rate settles near 1.002
            small.readFrom(ring);
            writer.write(512);
        }
        const std::int64_t buffered = ring.snapshot().buffered;
        writer.write(8194 - buffered); // exactly F + 2 frames for a read of 8192
        ring.snapshot();
        Output large(8192, 7.0f);
        large.readFrom(ring);
        EXPECT_TRUE(large.silent());
        EXPECT_EQ(ring.snapshot().underruns, 1);
    }
    // A resync to a prime shorter than the read.
    {
        SCOPED_TRACE("resync to a short prime");
        StereoRingBuffer ring(48000, 100, 8192);
        writeConstant(ring, 600, 1.0f, 1.0f);
        Output out(512, 7.0f);
        out.readFrom(ring);
        EXPECT_TRUE(out.silent());
        EXPECT_EQ(ring.snapshot().underruns, 2); // the resync and the underrun it leads to
    }
}
