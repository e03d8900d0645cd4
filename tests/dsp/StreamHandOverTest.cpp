#include "dsp/FadeRamp.h"
#include "dsp/RenderTiming.h"
#include "dsp/SpectrumAnalyzer.h"
#include "dsp/StreamStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace tolvo;

// An audio thread unpaced against a control thread that takes the figures, reads the spectrum and
// posts fades as fast as it can: under the thread sanitizer any unordered hand-over is reported;
// everywhere, no count is lost between snapshots and a new ramp starts only at a block's edge.
TEST(StreamHandOver, AnUnpacedAudioThreadAndAControlThreadShareTheStreamObjects) {
    constexpr int blocks = 200000;
    constexpr int frames = 64;
    StreamStats stats;
    RenderTiming timing;
    FadeRamp ramp;
    SpectrumAnalyzer analyzer;
    std::atomic<bool> controlRunning{false}, audioDone{false};
    int misshapenBlocks = 0;

    std::thread audio([&] {
        std::vector<float> block(2 * frames);
        while (!controlRunning.load()) std::this_thread::yield();
        for (int b = 0; b < blocks; ++b) {
            std::fill(block.begin(), block.end(), 1.0f);
            block[b % frames * 2] = b % 2 == 0 ? -1.5f : 1.5f; // the peak, 1.5
            stats.record(block.data(), 2 * frames, frames);
            ramp.apply(block.data(), frames, 2);
            // One ramp per block: every frame's gain within [0, 1] and moving one way only.
            bool rising = true, falling = true;
            for (int f = 1; f < frames; ++f) {
                const float before = block[2 * (f - 1) + 1], now = block[2 * f + 1];
                rising = rising && now >= before;
                falling = falling && now <= before;
            }
            if (!(rising || falling) || block[1] < 0 || block[1] > 1) ++misshapenBlocks;
            analyzer.appendInterleaved(block.data(), frames, 2);
            const auto at = 1'000'000'000ull + static_cast<std::uint64_t>(b) * 1'500'000;
            timing.record(at, at + 500'000, frames);
        }
        audioDone.store(true);
    });

    std::int64_t framesSeen = 0, callbacksSeen = 0;
    float peakSeen = 0;
    const auto take = [&] {
        const StreamStats::Snapshot figures = stats.snapshot();
        framesSeen += figures.frames;
        peakSeen = std::max(peakSeen, figures.peak);
        callbacksSeen += timing.snapshot().callbacks;
    };
    controlRunning.store(true);
    for (int round = 0; !audioDone.load(); ++round) {
        take();
        round % 2 == 0 ? ramp.fadeOut(100) : ramp.fadeIn(100);
        const std::vector<float> levels = analyzer.levels();
        ASSERT_TRUE(std::all_of(levels.begin(), levels.end(), [](float l) { return l >= 0 && l <= 1; }));
    }
    audio.join();
    take();

    EXPECT_EQ(framesSeen, std::int64_t{blocks} * frames);
    EXPECT_EQ(callbacksSeen, blocks);
    EXPECT_EQ(peakSeen, 1.5f);
    EXPECT_EQ(misshapenBlocks, 0);
}
