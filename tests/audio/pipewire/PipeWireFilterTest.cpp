#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireFilter.h"
#include "audio/pipewire/PipeWireNullSink.h"
#include "audio/pipewire/PipeWireRegistry.h"

#include "AllocationCounter.h"
#include "PipeWireTestGraph.h"
#include "SoundServerTest.h"
#include "ToneAnalysis.h"
#include "runtime/Denormals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

namespace {

// Notes the graph position at which a node's output first carries sound.
struct OnsetProbe {
    std::atomic<uint64_t> onset{0};
    std::atomic<bool> heard{false};

    PipeWireFilter::Process process() {
        return [this](float* const* inputs, float* const*, uint32_t frames, uint64_t position, uint32_t) {
            if (heard) return;
            for (uint32_t f = 0; f < frames; ++f) {
                if (std::fabs(inputs[0][f]) > 1e-3f) {
                    onset = position + f;
                    heard = true;
                    return;
                }
            }
        };
    }
};

} // namespace

class PipeWireFilterTest : public SoundServerTest {
protected:
    void SetUp() override {
        SoundServerTest::SetUp();
        connection = std::make_unique<PipeWireConnection>("tolvo-test");
        registry = std::make_unique<PipeWireRegistry>(*connection);
        tap = std::make_unique<PipeWireNullSink>(*connection, "tolvo-system-tap", "TOLVO System Tap");
        ASSERT_NE(tap->waitForNodeId(), 0u);
        ASSERT_TRUE(registry->waitUntil([&] { return registry->ports(tap->nodeId()).size() == 4; }, 2s));
        speakers = registry->nodeNamed("speakers")->id;
    }
    void TearDown() override {
        tap.reset();
        registry.reset();
        connection.reset();
        SoundServerTest::TearDown();
    }

    std::unique_ptr<PipeWireFilter> output(PipeWireFilter::Process process) {
        PipeWireFilter::Options options;
        options.sourceNode = tap->nodeId();
        options.sinkNode = speakers;
        auto filter = std::make_unique<PipeWireFilter>(*connection, *registry, options, std::move(process));
        EXPECT_TRUE(registry->waitUntil([&] { return filter->inputLinks() == 2 && filter->outputLinks() == 2; }, 3s));
        return filter;
    }

    std::unique_ptr<PipeWireFilter> probe(const std::string& name, uint32_t source, bool monitor, OnsetProbe& onset) {
        PipeWireFilter::Options options;
        options.nodeName = name;
        options.description = name;
        options.sourceNode = source;
        options.sourceIsMonitor = monitor;
        auto filter = std::make_unique<PipeWireFilter>(*connection, *registry, options, onset.process());
        EXPECT_TRUE(registry->waitUntil([&] { return filter->inputLinks() == 2; }, 3s));
        return filter;
    }

    // Frames between the player's own output and the speakers' monitor, for a player sent to
    // `target`; measured on one graph clock.
    int64_t pathDelay(const std::string& target) {
        OnsetProbe atPlayer, atSpeakers;
        auto speakersProbe = probe("probe-speakers", speakers, true, atSpeakers);
        auto player = play(makeTone("click-" + target + ".wav", 1000, 1, -6, 0.5), target);
        auto stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
        if (!stream) {
            ADD_FAILURE() << "no stream of pw-play";
            return -1;
        }
        auto playerProbe = probe("probe-player", stream->id, false, atPlayer);
        registry->waitUntil([&] { return atPlayer.heard && atSpeakers.heard; }, 5s);
        player->wait();
        if (!atPlayer.heard || !atSpeakers.heard) {
            ADD_FAILURE() << "the click did not reach both probes";
            return -1;
        }
        return int64_t(atSpeakers.onset) - int64_t(atPlayer.onset);
    }

    std::unique_ptr<PipeWireConnection> connection;
    std::unique_ptr<PipeWireRegistry> registry;
    std::unique_ptr<PipeWireNullSink> tap;
    uint32_t speakers = 0;
};

TEST_F(PipeWireFilterTest, PassesWhatIsPlayedIntoTheTapToTheSpeakersThroughItsCallback) {
    std::atomic<int> cycles{0};
    std::atomic<bool> flushed{false};
    auto filter = output([&](float* const* inputs, float* const* outputs, uint32_t frames, uint64_t, uint32_t) {
        if (cycles++ == 0) {
            AllocationCounter::reset();
            AllocationCounter::watchCurrentThread(true); // every later cycle of the data thread counts
        }
        flushed = denormalsFlushed();
        for (int c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < frames; ++i) outputs[c][i] = 0.5f * inputs[c][i];
    });
    EXPECT_NE(filter->nodeId(), 0u);

    auto recorder = record(scratch("speakers.wav"));
    std::this_thread::sleep_for(200ms);
    auto player = play(makeTone("tone.wav", 440, 2), "tolvo-system-tap");
    EXPECT_EQ(player->wait(), 0);
    stopRecording(*recorder);

    EXPECT_GT(cycles.load(), 20);
    EXPECT_TRUE(flushed);
    EXPECT_EQ(AllocationCounter::count(), 0u) << "the filter's cycle allocated on the data thread";

    // -6 dB from the file, halved by the callback: the tone arrives only through the filter.
    auto recording = Recording::read(scratch("speakers.wav"));
    for (unsigned c = 0; c < 2; ++c) {
        auto steady = steadyPart(recording.channel(c));
        ASSERT_GT(steady.size(), 24000u) << "channel " << c;
        EXPECT_NEAR(amplitudeAt(steady, 48000, 440), 0.25, 0.01) << "channel " << c;
    }
}

// Moved to another sink while it plays, the filter is linked there before its links to the old one
// go: at every moment some sink takes its outputs.
TEST_F(PipeWireFilterTest, MovingItsOutputLinksTheNewSinkBeforeLettingGoOfTheOldOne) {
    server().addHeadset();
    ASSERT_TRUE(registry->waitUntil([&] { return registry->nodeNamed("headset").has_value(); }, 2s));
    const uint32_t headset = registry->nodeNamed("headset")->id;
    auto filter = output([](float* const* inputs, float* const* outputs, uint32_t frames, uint64_t, uint32_t) {
        for (int c = 0; c < 2; ++c) std::copy(inputs[c], inputs[c] + frames, outputs[c]);
    });
    auto player = play(makeTone("tone.wav", 440, 10), "tolvo-system-tap");
    ASSERT_TRUE(registry->waitUntil(
        [&] {
            const std::optional<PipeWireNode> node = registry->node(filter->nodeId());
            return node && node->running;
        },
        3s));

    const auto outputLinks = [&](uint32_t sink) {
        int count = 0;
        for (const PipeWireLink& link : registry->links())
            if (link.outputNode == filter->nodeId() && link.inputNode == sink) ++count;
        return count;
    };
    std::atomic<int> fewest{4};
    const int token = registry->addListener([&](PipeWireObject object, PipeWireChange, uint32_t) {
        if (object == PipeWireObject::link)
            fewest = std::min(fewest.load(), outputLinks(speakers) + outputLinks(headset));
    });
    EXPECT_TRUE(filter->moveOutput(headset, 1s));
    EXPECT_TRUE(registry->waitUntil([&] { return outputLinks(speakers) == 0 && outputLinks(headset) == 2; }, 2s));
    registry->removeListener(token);
    EXPECT_GE(fewest.load(), 2) << "a moment with the outputs linked to no sink";
    EXPECT_EQ(filter->outputLinks(), 2);
}

TEST_F(PipeWireFilterTest, TheTapAndFilterAddNoLatencyAgainstPlayingOnTheSpeakers) {
    auto filter = output([](float* const* inputs, float* const* outputs, uint32_t frames, uint64_t, uint32_t) {
        for (int c = 0; c < 2; ++c) std::copy(inputs[c], inputs[c] + frames, outputs[c]);
    });
    const int64_t direct = pathDelay("speakers");
    const int64_t throughTap = pathDelay("tolvo-system-tap");
    RecordProperty("direct_frames", std::to_string(direct));
    RecordProperty("through_tap_frames", std::to_string(throughTap));
    std::printf("player to speakers' monitor: direct %lld frames, through tap and filter %lld frames\n",
                static_cast<long long>(direct), static_cast<long long>(throughTap));
    EXPECT_EQ(throughTap, direct);
}
