#include "VirtualAudioSystem.h"

#include "audio/graph/AudioGraph.h"
#include "runtime/SerialQueue.h"

#include "DeterministicMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>

namespace tolvo {
namespace {

using namespace std::chrono_literals;

class VirtualAudioSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph::install(system);
        speakers = system->addOutputDevice("speakers", "Speakers", 48000);
        system->setDefaultOutputDevice(speakers);
    }
    void TearDown() override { graph::install(nullptr); }

    graph::CaptureSinkId makeCaptureSink() {
        const graph::Result<graph::CaptureSinkId> sink =
            system->createCaptureSink({graph::CaptureSelection::Kind::allExcept, {system->ownProcess()}, {}});
        EXPECT_TRUE(sink);
        return sink.valueOr(graph::kNone);
    }

    std::shared_ptr<VirtualAudioSystem> system = std::make_shared<VirtualAudioSystem>();
    graph::NodeId speakers = 0;
};

TEST_F(VirtualAudioSystemTest, AnEqualizerNodeNeedsItsCaptureSinkAndAKnownSink) {
    const graph::CaptureSinkId sink = makeCaptureSink();
    const struct {
        const char* what;
        graph::EqualizerNodeSpec nodeRequest;
        int expected;
    } cases[] = {
        {"unknown sink", {"Test", sink, std::string("headphones")}, ENODEV},
        {"unknown capture sink", {"Test", sink + 1000, std::string("speakers")}, ESRCH},
    };
    for (const auto& c : cases) {
        const graph::Result<graph::EqualizerNodeId> node = system->createEqualizerNode(c.nodeRequest);
        ASSERT_FALSE(node) << c.what;
        EXPECT_EQ(node.code(), c.expected) << c.what;
        EXPECT_EQ(node.error().operation, "create the equalizer node") << c.what;
    }
    EXPECT_EQ(system->equalizerNodeCount(), 0u);
    EXPECT_TRUE(system->createEqualizerNode({"Test", sink, std::string("speakers")}));
    EXPECT_TRUE(system->createEqualizerNode({"Capture", sink, std::nullopt})) << "a capture stream needs no sink";
}

TEST_F(VirtualAudioSystemTest, AFilterCycleHandsThePlanarCaptureMixAndTheSpeakersKeepItsOutput) {
    const graph::ClientId other = system->addProcess(4242, "org.example.player");
    const graph::ClientId quiet = system->addProcess(4343, "org.example.quiet");
    system->setSignal(other, [](std::int64_t first, double, std::uint32_t frames, float* out) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            out[2 * i] = static_cast<float>(first + i);
            out[2 * i + 1] = -static_cast<float>(first + i);
        }
    });
    system->setSignal(system->ownProcess(), VirtualAudioSystem::tone(1000, 0.5F));
    system->setSignal(quiet, VirtualAudioSystem::tone(300, 0.5F));
    system->setPlaying(other, true);
    system->setPlaying(system->ownProcess(), true); // not captured
    system->setPlaying(quiet, false);               // not playing

    const graph::CaptureSinkId sink = makeCaptureSink();
    const graph::Result<graph::EqualizerNodeId> node =
        system->createEqualizerNode({"Test", sink, std::string("speakers")});
    ASSERT_TRUE(node);
    std::vector<float> left;
    left.reserve(4096);
    ASSERT_TRUE(system->setProcess(
        *node, [&](const graph::Cycle&, const graph::AudioBuffers& in, const graph::AudioBuffers& out) {
            ASSERT_EQ(in.count, 2u);
            ASSERT_EQ(in.channelsEach, 1u);
            ASSERT_EQ(out.count, 2u);
            ASSERT_EQ(in.frames, out.frames);
            left.insert(left.end(), in.data[0], in.data[0] + in.frames);
            for (std::uint32_t c = 0; c < 2; ++c)
                for (std::uint32_t f = 0; f < out.frames; ++f) out.data[c][f] = 2 * in.data[c][f];
        }));
    system->recordSpeakers(speakers, 1024);
    ASSERT_TRUE(system->start(*node));

    system->advance(20ms); // cycles fall due at 0 and 10.7 ms
    ASSERT_EQ(left.size(), 1024u);
    for (std::size_t f = 0; f < 1024; ++f) ASSERT_EQ(left[f], static_cast<float>(f)) << f;
    const std::vector<float> played = system->speakerSamples(speakers);
    ASSERT_EQ(played.size(), 2u * 1024u);
    EXPECT_EQ(played[2 * 700], 1400.0F);
    EXPECT_EQ(played[2 * 700 + 1], -1400.0F);

    ASSERT_TRUE(system->stop(*node));
    system->advance(1s);
    EXPECT_EQ(left.size(), 1024u) << "a stopped node runs no more";
    EXPECT_TRUE(system->destroyEqualizerNode(*node));
    EXPECT_EQ(system->destroyCaptureSink(sink + 1000).code(), ESRCH);
}

TEST_F(VirtualAudioSystemTest, SubscribersRunOnTheirQueueUntilTheyLeave) {
    auto queue = std::make_shared<SerialQueue>("test.listeners");
    std::atomic<int> calls{0};
    std::atomic<bool> onQueue{true};
    const graph::Result<graph::Subscription> subscription =
        system->subscribe(graph::GraphEvent::defaultSinkChanged, queue, [&] {
            if (!queue->isCurrent()) onQueue = false;
            ++calls;
        });
    ASSERT_TRUE(subscription);

    const graph::NodeId headset = system->addOutputDevice("headset", "Headset", 44100);
    system->setDefaultOutputDevice(headset);
    system->setActiveRoute(headset, "analog-output-headphones"); // news of another kind
    system->drainListenerQueues();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(onQueue.load());

    EXPECT_TRUE(system->unsubscribe(*subscription));
    EXPECT_EQ(system->unsubscribe(*subscription).code(), EINVAL) << "gone already";
    system->setDefaultOutputDevice(speakers);
    system->drainListenerQueues();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(system->subscriberCount(), 0u);
}

TEST_F(VirtualAudioSystemTest, InjectedErrorsAndAMachineThatIsNotThere) {
    system->fail(VirtualAudioSystem::Operation::createCaptureSink, EACCES);
    const graph::Result<graph::CaptureSinkId> refused = system->createCaptureSink({});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().refused());
    EXPECT_EQ(system->captureSinkCount(), 0u);
    system->clearFailures();

    const graph::Result<graph::SinkInfo> info = system->sink(speakers);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "speakers");
    EXPECT_EQ(info->description, "Speakers");
    EXPECT_EQ(info->rate, 48000.0);
    system->fail(VirtualAudioSystem::Operation::sink, EIO);
    EXPECT_EQ(system->sink(speakers).code(), EIO);

    graph::install(nullptr);
    EXPECT_EQ(graph::withGraph([](graph::AudioGraph& g) { return g.defaultSink(); }).code(), EHOSTDOWN);
}

TEST_F(VirtualAudioSystemTest, EngineRendersOnTheOutputClockAgainstTheTapClock) {
    system->setClockDrift(speakers, 100);
    DeterministicMainLoop loop;
    std::unique_ptr<graph::AudioEngine> engine = system->makeEngine();
    std::int64_t rendered = 0;
    engine->attachSourceNode(
        48000, 2, [&](bool&, const graph::RenderTime&, std::uint32_t frames, const graph::AudioBuffers& out) {
            EXPECT_EQ(out.count, 2u);
            rendered += frames;
            return 0;
        });
    int changes = 0;
    const auto token = engine->addConfigurationChangeObserver([&] { ++changes; });
    engine->start();
    system->advance(100s);
    // 100 ppm fast: 480 extra frames in 100 s, within one cycle.
    EXPECT_NEAR(static_cast<double>(rendered), 48000.0 * 100 * 1.0001, 512);

    system->setNominalSampleRate(speakers, 44100);
    loop.runPending();
    EXPECT_EQ(changes, 1);
    engine->removeConfigurationChangeObserver(token);
    system->postEngineConfigurationChange();
    loop.runPending();
    EXPECT_EQ(changes, 1);

    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    system->setDefaultOutputDevice(graph::kNone);
    EXPECT_THROW(engine->start(), graph::EngineError);
}

} // namespace
} // namespace tolvo
