#include "dsp/FadeRamp.h"
#include "dsp/RenderTiming.h"
#include "dsp/SilenceGate.h"
#include "dsp/SpectrumAnalyzer.h"
#include "dsp/StereoRingBuffer.h"
#include "dsp/StreamStats.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tolvo;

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
        stats.record(interleaved.data(), 2 * frames, frames);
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
