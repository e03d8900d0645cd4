#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWirePlaybackStream.h"
#include "audio/pipewire/PipeWireRegistry.h"

#include "AllocationCounter.h"
#include "PipeWireTestGraph.h"
#include "SoundServerTest.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

class PipeWirePlaybackStreamTest : public SoundServerTest {};

TEST_F(PipeWirePlaybackStreamTest, PlaysItsPlanarRenderOnTheDefaultSinkAndFollowsIt) {
    PipeWireConnection connection("tolvo-test");
    PipeWireRegistry registry(connection);
    server().addHeadset();

    auto recorder = record(scratch("speakers.wav"));
    std::this_thread::sleep_for(200ms);
    std::atomic<int> cycles{0};
    double phase = 0;
    // Each block is presented right after the one before it, on the monotonic clock.
    std::atomic<bool> checkingTimes{true};
    std::atomic<int> unstamped{0}, discontinuous{0};
    uint64_t nextPresentation = 0;
    PipeWirePlaybackStream stream(connection, "TOLVO Playback", 48000, [&](float* left, float* right, uint32_t frames,
                                                                           uint64_t presentationNanos) {
        if (cycles++ == 0) {
            AllocationCounter::reset();
            AllocationCounter::watchCurrentThread(true);
        }
        if (checkingTimes) {
            if (presentationNanos == 0) ++unstamped;
            const int64_t jump = int64_t(presentationNanos) - int64_t(nextPresentation);
            if (nextPresentation != 0 && presentationNanos != 0 && std::abs(jump) > 1'000'000) ++discontinuous;
            nextPresentation = presentationNanos + uint64_t(frames) * 1'000'000'000 / 48000;
        }
        for (uint32_t f = 0; f < frames; ++f) {
            left[f] = 0.4f * float(std::sin(phase));
            right[f] = 0.2f * float(std::sin(phase));
            phase += 2 * std::numbers::pi * 1000 / 48000;
        }
    });
    ASSERT_TRUE(registry.waitUntil([&] { return stream.nodeId() != 0; }, 2s));
    const uint32_t speakers = registry.nodeNamed("speakers")->id;
    const uint32_t headset = registry.nodeNamed("headset")->id;
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream.nodeId(), speakers));
    std::this_thread::sleep_for(1500ms);
    stopRecording(*recorder);
    checkingTimes = false;
    EXPECT_LE(unstamped, 1) << "blocks without a presentation time";
    EXPECT_EQ(discontinuous, 0) << "presentation times that do not follow the blocks";

    server().setDefaultSink("headset");
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream.nodeId(), headset));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream.nodeId(), speakers, false));
    EXPECT_EQ(AllocationCounter::count(), 0u) << "the render cycle allocated on the data thread";

    auto recording = Recording::read(scratch("speakers.wav"));
    EXPECT_NEAR(amplitudeAt(steadyPart(recording.channel(0)), 48000, 1000), 0.4, 0.01);
    EXPECT_NEAR(amplitudeAt(steadyPart(recording.channel(1)), 48000, 1000), 0.2, 0.01);
}

TEST_F(PipeWirePlaybackStreamTest, SleepsAfterTwoSilentSecondsUnlessKeptAwakeAndRendersAgainWhenWoken) {
    PipeWireConnection connection("tolvo-test");
    PipeWireRegistry registry(connection);
    for (const bool keptAwake : {false, true}) {
        SCOPED_TRACE(keptAwake ? "kept awake" : "left to sleep");
        std::atomic<int> cycles{0};
        PipeWirePlaybackStream stream(
            connection, "TOLVO Playback", 48000,
            [&](float* left, float* right, uint32_t frames, uint64_t) {
                ++cycles;
                std::fill_n(left, frames, 0.0f);
                std::fill_n(right, frames, 0.0f);
            },
            [&] { return keptAwake; });
        ASSERT_TRUE(registry.waitUntil([&] { return stream.nodeId() != 0 && cycles > 0; }, 2s));
        std::this_thread::sleep_for(3500ms);
        const int before = cycles;
        std::this_thread::sleep_for(500ms);
        if (keptAwake) {
            EXPECT_GT(cycles, before) << "it slept while kept awake";
            continue;
        }
        EXPECT_EQ(cycles, before) << "still rendering silence";
        {
            PipeWireConnection::Lock lock(connection);
            EXPECT_FALSE(stream.awake());
            stream.wake();
        }
        EXPECT_TRUE(registry.waitUntil([&] { return cycles > before; }, 2s)) << "woken, it did not render";
    }
}
