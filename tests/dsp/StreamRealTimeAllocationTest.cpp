#include "dsp/FadeRamp.h"
#include "dsp/RenderTiming.h"
#include "dsp/SilenceGate.h"
#include "dsp/SpectrumAnalyzer.h"
#include "dsp/StereoRingBuffer.h"
#include "dsp/StreamStats.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace tolvo;

// What every allocation test here and in the processors' tests stands on: a counter that missed
// the C allocator or counted other threads would pass or fail them for nothing.
TEST(StreamRealTime, TheCounterSeesNewAndTheCAllocatorOnTheWatchedThreadOnly) {
    std::atomic<int> phase{0};
    std::thread other([&] {
        while (phase.load() == 0) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) std::free(std::malloc(64));
        phase.store(2);
    });
    void* volatile kept = nullptr; // volatile: the compiler may not drop an allocation it cannot see used
    std::size_t own = 0, others = 0;
    {
        test::ScopedAllocationCheck check;
        kept = std::malloc(16);
        std::free(kept);
        kept = std::calloc(4, 4);
        kept = std::realloc(kept, 4096);
        std::free(kept);
        int* volatile number = new int(1);
        delete number;
        own = check.allocations();
    }
    {
        test::ScopedAllocationCheck check;
        phase.store(1);
        while (phase.load() != 2) std::this_thread::yield();
        others = check.allocations();
    }
    other.join();
    EXPECT_EQ(own, 4u) << "malloc, calloc, realloc and new";
    EXPECT_EQ(others, 0u);
}

// Everything the audio threads call on these objects, on every path: ramps running and finished,
// the gate open and closed, the ring silent, priming, reading, resynchronising and underrunning.
TEST(StreamRealTime, EveryAudioThreadEntryPointIsAllocationFree) {
    constexpr int frames = 512;
    std::vector<float> interleaved(2 * frames, 0.25f), silence(2 * frames, 0.0f);
    std::vector<float> left(8192, 0.1f), right(8192, 0.2f);

    FadeRamp ramp;
    SilenceGate gate;
    StreamStats stats;
    RenderTiming timing;
    StereoRingBuffer ring(48000, 2000, 8192);
    SpectrumAnalyzer analyzer;

    test::ScopedAllocationCheck check;
    for (int cycle = 0; cycle < 200; ++cycle) {
        if (cycle == 0) ramp.fadeIn(7200);
        if (cycle == 100) ramp.fadeOut(5760);
        ramp.apply(interleaved.data(), frames, 2);
        ramp.applyPlanar(left.data(), right.data(), frames);

        gate.check(cycle < 150 ? silence.data() : interleaved.data(), 2 * frames, frames, 48000);
        gate.checkPlanar(cycle < 150 ? silence.data() : left.data(), right.data(), frames, 48000);
        stats.record(interleaved.data(), 2 * frames, frames);
        stats.recordPlanar(left.data(), right.data(), frames);
        timing.record(1'000'000 + cycle * 20'000'000ull, 1'000'000 + cycle * 20'000'000ull + 5'000'000, frames);

        // The writer skips every seventh block (underruns) and now and then bursts (resyncs).
        if (cycle % 7 != 0) ring.write(interleaved.data(), 2 * frames);
        if (cycle % 60 == 30)
            for (int burst = 0; burst < 10; ++burst) ring.write(interleaved.data(), 2 * frames);
        ring.read(left.data(), right.data(), cycle % 40 == 39 ? 8192 : frames);

        analyzer.append(left.data(), frames);
        analyzer.append(left.data(), 3000); // longer than its ring
        analyzer.appendInterleaved(interleaved.data(), frames, 2);
        analyzer.appendPlanar(left.data(), right.data(), frames);
    }
    EXPECT_EQ(check.allocations(), 0u);
    EXPECT_GT(ring.snapshot().underruns, 0); // the odd paths were taken
}

// The ring on one clock, stamped as a graph stamps it: it goes over to copying, and back to
// converting when the writer's clock moves away.
TEST(StreamRealTime, TheRingCopyingOnOneClockAndConvertingAgainIsAllocationFree) {
    constexpr int frames = 512;
    std::vector<float> interleaved(2 * frames, 0.25f), left(frames), right(frames);
    StereoRingBuffer ring(48000, 6000, 8192);
    for (int cycle = 0; cycle < 12; ++cycle) ring.write(interleaved.data(), 2 * frames, 1'000'000'000ull);
    double writerRate = 48000;
    double written = 1, read = 1 + 0.04;
    test::ScopedAllocationCheck check;
    double lowestRate = 2, rateAfter = 0;
    for (int cycle = 0; cycle < 1200; ++cycle) { // 12.8 s; the writer 200 ppm fast from 8 s
        if (cycle == 750) writerRate = 48000 * 1.0002;
        ring.write(interleaved.data(), 2 * frames, static_cast<std::uint64_t>(written * 1e9));
        written += frames / writerRate;
        ring.read(left.data(), right.data(), frames, static_cast<std::uint64_t>(read * 1e9));
        read += frames / 48000.0;
        const double rate = ring.snapshot().readRate;
        if (cycle > 300 && cycle < 750) lowestRate = std::min(lowestRate, rate == 1.0 ? 1.0 : 0.0);
        rateAfter = rate;
    }
    EXPECT_EQ(check.allocations(), 0u);
    EXPECT_EQ(lowestRate, 1.0) << "it did not copy on one clock";
    EXPECT_GT(rateAfter, 1.0) << "it did not convert again on two";
}
