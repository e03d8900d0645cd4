#include "audio/pipewire/PipeWireGraph.h"

#include "audio/DeviceQueries.h"
#include "audio/graph/AudioGraph.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "runtime/SerialQueue.h"

#include "AllocationCounter.h"
#include "DeterministicMainLoop.h"
#include "PipeWireTestGraph.h"
#include "SoundServerTest.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

namespace {

// Counts the calls of a subscriber and lets a test wait for the next one.
class ListenerProbe {
public:
    std::function<void()> listener() {
        return [this] {
            std::lock_guard guard(mutex_);
            ++calls_;
            changed_.notify_all();
        };
    }
    // Generous: on a loaded machine the server's notice may take seconds.
    bool waitForCalls(int calls, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_ >= calls; });
    }
    int calls() {
        std::lock_guard guard(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
};

std::optional<PipeWireNode> nodeDescribed(const PipeWireRegistry& registry, const std::string& description) {
    for (const PipeWireNode& node : registry.nodes())
        if (node.description == description) return node;
    return std::nullopt;
}

// An engine whose source plays a steady 0.1 on both channels.
std::unique_ptr<graph::AudioEngine> steadyEngine() {
    const std::shared_ptr<graph::AudioGraph> audio = graph::installed();
    if (!audio) return nullptr;
    auto engine = audio->makeEngine();
    engine->attachSourceNode(48000, 2,
                             [](bool&, const graph::RenderTime&, std::uint32_t frames, const graph::AudioBuffers& out) {
                                 for (std::uint32_t c = 0; c < out.count; ++c) std::fill_n(out.data[c], frames, 0.1f);
                                 return 0;
                             });
    return engine;
}

} // namespace

class PipeWireGraphTest : public SoundServerTest {
protected:
    void SetUp() override {
        SoundServerTest::SetUp();
        backend = std::make_shared<PipeWireGraph>();
        graph::install(backend);
        observer = std::make_unique<PipeWireConnection>("tolvo-test-observer");
        registry = std::make_unique<PipeWireRegistry>(*observer);
        speakers = registry->nodeNamed("speakers")->id;
    }
    void TearDown() override {
        graph::install(nullptr);
        backend.reset();
        registry.reset();
        observer.reset();
        SoundServerTest::TearDown();
    }

    graph::CaptureSinkId globalTap() {
        const graph::ClientId own = clientOfProcess(getpid());
        EXPECT_NE(own, graph::kNone);
        const graph::Result<graph::CaptureSinkId> tap =
            backend->createCaptureSink({graph::CaptureSelection::Kind::allExcept, {own}, {}});
        EXPECT_TRUE(tap);
        return tap.valueOr(graph::kNone);
    }

    static graph::EqualizerNodeSpec nodeOf(graph::CaptureSinkId tap, const std::string& sink) {
        if (sink.empty()) return {"TOLVO Capture", tap, std::nullopt};
        return {"TOLVO Output", tap, sink};
    }

    bool anyTolvoNode() const {
        for (const PipeWireNode& node : registry->nodes())
            if (node.description.rfind("TOLVO", 0) == 0) return true;
        return false;
    }

    uint32_t tapNode() {
        registry->waitUntil([&] { return nodeDescribed(*registry, "TOLVO System Tap").has_value(); }, 2s);
        const auto node = nodeDescribed(*registry, "TOLVO System Tap");
        return node ? node->id : 0;
    }

    std::shared_ptr<PipeWireGraph> backend;
    std::unique_ptr<PipeWireConnection> observer;
    std::unique_ptr<PipeWireRegistry> registry;
    uint32_t speakers = 0;
};

TEST_F(PipeWireGraphTest, TheDefaultDeviceIsTheUsersSinkWithItsNameAndRateAndItsListenersRunOnTheQueue) {
    const std::optional<graph::NodeId> device = OutputDevice::defaultDeviceID();
    ASSERT_TRUE(device);
    EXPECT_EQ(sinkName(*device), "speakers");
    EXPECT_EQ(OutputDevice::name(*device), "Speakers");
    EXPECT_EQ(OutputDevice::nominalSampleRate(*device), 48000.0);
    EXPECT_EQ(OutputDevice::name(0), "Unknown");

    auto queue = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    ListenerProbe deviceProbe, rateProbe;
    const graph::Result<graph::Subscription> onDevice =
        backend->subscribe(graph::GraphEvent::defaultSinkChanged, queue, deviceProbe.listener());
    const graph::Result<graph::Subscription> onRate =
        backend->subscribe(graph::GraphEvent::rateChanged, queue, rateProbe.listener());
    ASSERT_TRUE(onDevice && onRate);

    server().addHeadset();
    server().setDefaultSink("headset");
    ASSERT_TRUE(deviceProbe.waitForCalls(1));
    const std::optional<graph::NodeId> headset = OutputDevice::defaultDeviceID();
    ASSERT_TRUE(headset);
    EXPECT_NE(*headset, *device);
    EXPECT_EQ(sinkName(*headset), "headset");

    server().forceRate(44100);
    ASSERT_TRUE(rateProbe.waitForCalls(1));
    EXPECT_EQ(OutputDevice::nominalSampleRate(*headset), 44100.0);

    // A subscriber gone hears nothing more, and leaving twice is refused.
    EXPECT_TRUE(backend->unsubscribe(*onDevice));
    EXPECT_EQ(backend->unsubscribe(*onDevice).code(), EINVAL);
    const int before = deviceProbe.calls();
    server().setDefaultSink("speakers");
    server().forceRate(48000);
    ASSERT_TRUE(rateProbe.waitForCalls(2));
    queue->drain();
    EXPECT_EQ(deviceProbe.calls(), before);
    EXPECT_TRUE(backend->unsubscribe(*onRate));
}

TEST_F(PipeWireGraphTest, ProcessesAreTheServersClientsByPidAndTheirStreamsArePlaying) {
    EXPECT_NE(clientOfProcess(getpid()), graph::kNone);
    EXPECT_FALSE(AudioActivity::isAnyTapSourcePlaying());

    auto player = play(makeTone("tone.wav", 440, 4));
    ASSERT_TRUE(PipeWireTestGraph::waitForStreamOf(*registry, player->pid()));
    // The backend's own mirror may hear of the client a moment after ours.
    graph::NodeId process = graph::kNone;
    registry->waitUntil([&] { return (process = clientOfProcess(player->pid())) != graph::kNone; }, 2s);
    ASSERT_NE(process, graph::kNone);
    EXPECT_TRUE(registry->waitUntil([&] { return AudioActivity::isAnyTapSourcePlaying(); }, 3s))
        << "with no tap, any other process that plays";

    bool listed = false;
    for (const graph::RunningApplication& app : backend->runningApplications())
        if (app.processIdentifier == player->pid() && app.identifier == "pw-cat") listed = true;
    EXPECT_TRUE(listed) << "a client is found by its application.process.binary";
    EXPECT_EQ(clientOfProcess(999999), graph::kNone);
}

// What wakes a monitor that sleeps while nothing plays: streams of other processes only.
TEST_F(PipeWireGraphTest, AStreamOfAnotherProcessIsHeardWhenItStartsAndOneOfOursIsNot) {
    auto queue = std::make_shared<SerialQueue>("test.listeners");
    ListenerProbe probe;
    const graph::Result<graph::Subscription> onStart =
        backend->subscribe(graph::GraphEvent::streamStarted, queue, probe.listener());
    ASSERT_TRUE(onStart);

    auto engine = steadyEngine();
    ASSERT_TRUE(engine);
    engine->start();
    const auto ours = [&] { return nodeDescribed(*registry, "TOLVO"); };
    ASSERT_TRUE(registry->waitUntil([&] { return ours().has_value(); }, 2s));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, ours()->id, speakers));
    EXPECT_FALSE(probe.waitForCalls(1, 500ms)) << "our own stream woke the listener";
    engine->stop();

    auto player = play(makeTone("tone.wav", 440, 4));
    EXPECT_TRUE(probe.waitForCalls(1));
    EXPECT_TRUE(backend->unsubscribe(*onStart));
}

TEST_F(PipeWireGraphTest, AGlobalTapTakesEveryOtherStreamNowAndLaterAndHandsThemBack) {
    auto early = play(makeTone("early.wav", 440, 10));
    const auto earlyStream = PipeWireTestGraph::waitForStreamOf(*registry, early->pid());
    ASSERT_TRUE(earlyStream);
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(*registry, earlyStream->id, speakers));
    const PipeWireDefaults defaultsBefore = registry->defaults();

    const graph::CaptureSinkId tap = globalTap();
    const uint32_t sink = tapNode();
    ASSERT_NE(sink, 0u);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, earlyStream->id, sink));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, earlyStream->id, speakers, false))
        << "a tapped stream must not reach the speakers directly";

    auto late = play(makeTone("late.wav", 880, 10));
    const auto lateStream = PipeWireTestGraph::waitForStreamOf(*registry, late->pid());
    ASSERT_TRUE(lateStream);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, lateStream->id, sink));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, lateStream->id, speakers, false));

    EXPECT_EQ(backend->captureRate(tap).valueOr(0), 48000.0);
    // The tap is ours: never the default device, and the user's choice is left as it was.
    EXPECT_EQ(sinkName(*OutputDevice::defaultDeviceID()), "speakers");
    EXPECT_EQ(registry->defaults().configuredAudioSink, defaultsBefore.configuredAudioSink);

    EXPECT_TRUE(backend->destroyCaptureSink(tap));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, earlyStream->id, speakers));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, lateStream->id, speakers));
    EXPECT_TRUE(registry->waitUntil([&] { return !registry->node(sink); }, 2s));
    EXPECT_FALSE(registry->streamTarget(earlyStream->id));
}

TEST_F(PipeWireGraphTest, ATapThatGoesLeavesTheStreamsANewerTapHasTakenWithIt) {
    auto player = play(makeTone("tone.wav", 440, 10));
    const auto stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
    ASSERT_TRUE(stream);
    const graph::CaptureSinkId first = globalTap();
    const uint32_t firstSink = tapNode();
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, firstSink));

    const graph::CaptureSinkId second = globalTap();
    uint32_t secondSink = 0;
    registry->waitUntil([&] {
        for (const PipeWireNode& node : registry->nodes())
            if (node.description == "TOLVO System Tap" && node.id != firstSink) secondSink = node.id;
        return secondSink != 0;
    }, 2s);
    ASSERT_NE(secondSink, 0u);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, secondSink));

    EXPECT_TRUE(backend->destroyCaptureSink(first));
    bool reachedSpeakers = false;
    registry->waitUntil([&] { return reachedSpeakers = reachedSpeakers || PipeWireTestGraph::linked(*registry, stream->id, speakers); },
                        500ms);
    EXPECT_FALSE(reachedSpeakers) << "the stream went to the hardware when the older tap went";
    EXPECT_TRUE(PipeWireTestGraph::linked(*registry, stream->id, secondSink));

    EXPECT_TRUE(backend->destroyCaptureSink(second));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, speakers));
}

// The hand-back of streams left on no device may run while a start is under way: a stream the new
// tap takes, caught between two of its links, stays the tap's and never reaches the device as well.
TEST_F(PipeWireGraphTest, AHandBackToTheDefaultLeavesAStreamThatATapTakesWithTheTap) {
    auto player = play(makeTone("tone.wav", 440, 10));
    const auto stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
    ASSERT_TRUE(stream);
    const graph::CaptureSinkId tap = globalTap();
    const uint32_t sink = tapNode();
    const auto links = [&] {
        const std::vector<PipeWireLink> all = registry->links();
        return std::count_if(all.begin(), all.end(), [&](const PipeWireLink& link) { return link.outputNode == stream->id; });
    };
    ASSERT_TRUE(registry->waitUntil([&] { return links() == 2; }, 3s)) << "both channels into the tap";
    for (const PipeWireLink& link : registry->links())
        if (link.outputNode == stream->id) ChildProcess::run({"pw-cli", "destroy", std::to_string(link.id)});
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, sink, false));
    for (int tries = 0; tries < 40 && AudioActivity::strandedStreams() == 0; ++tries) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(AudioActivity::strandedStreams(), 1u);

    EXPECT_TRUE(AudioActivity::handStrandedStreamsToDefault());
    bool reachedSpeakers = false;
    registry->waitUntil(
        [&] { return reachedSpeakers = reachedSpeakers || PipeWireTestGraph::linked(*registry, stream->id, speakers); },
        1s);
    EXPECT_FALSE(reachedSpeakers) << "a stream the tap takes was handed to the device";
    EXPECT_TRUE(PipeWireTestGraph::waitForStreamTarget(*observer, stream->id, true, 0ms)) << "the tap's target was cleared";
    EXPECT_TRUE(backend->destroyCaptureSink(tap));
}

TEST_F(PipeWireGraphTest, ACaptureOfOneProcessTakesOnlyItAndANewSelectionReroutes) {
    auto chosen = play(makeTone("chosen.wav", 440, 10));
    auto other = play(makeTone("other.wav", 880, 10));
    const auto chosenStream = PipeWireTestGraph::waitForStreamOf(*registry, chosen->pid());
    const auto otherStream = PipeWireTestGraph::waitForStreamOf(*registry, other->pid());
    ASSERT_TRUE(chosenStream && otherStream);

    const graph::ClientId process = clientOfProcess(chosen->pid());
    const graph::Result<graph::CaptureSinkId> created =
        backend->createCaptureSink({graph::CaptureSelection::Kind::only, {process}, {}});
    ASSERT_TRUE(created);
    const graph::CaptureSinkId tap = *created;
    const uint32_t sink = tapNode();
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, chosenStream->id, sink));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, otherStream->id, speakers));
    EXPECT_FALSE(PipeWireTestGraph::linked(*registry, otherStream->id, sink));

    // The same capture sink now takes everything but our own process.
    ASSERT_TRUE(backend->select(
        tap, {graph::CaptureSelection::Kind::allExcept, {clientOfProcess(getpid())}, {}}));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, otherStream->id, sink));
    EXPECT_TRUE(backend->destroyCaptureSink(tap));
}

TEST_F(PipeWireGraphTest, TheEqualizerNodeRunsItsPlanarCallbackBetweenTheCaptureSinkAndTheSpeakers) {
    const graph::CaptureSinkId tap = globalTap();
    EXPECT_EQ(backend->createEqualizerNode(nodeOf(tap + 1, "speakers")).code(), ESRCH) << "no capture sink of ours";
    EXPECT_EQ(backend->createEqualizerNode(nodeOf(tap, "nowhere")).code(), ENODEV);
    const graph::Result<graph::EqualizerNodeId> node = backend->createEqualizerNode(nodeOf(tap, "speakers"));
    ASSERT_TRUE(node);
    EXPECT_EQ(backend->setBufferFrames(*node, 8).code(), EINVAL);
    EXPECT_TRUE(backend->setBufferFrames(*node, 1024));

    std::atomic<int> cycles{0};
    std::atomic<bool> layoutRight{true};
    ASSERT_TRUE(backend->setProcess(*node, [&](const graph::Cycle& cycle, const graph::AudioBuffers& input,
                                               const graph::AudioBuffers& output) {
        if (cycles++ == 0) {
            AllocationCounter::reset();
            AllocationCounter::watchCurrentThread(true);
        }
        if (input.count != 2 || output.count != 2 || input.channelsEach != 1 || output.channelsEach != 1 ||
            input.frames != output.frames || input.frames == 0 || cycle.rate != 48000)
            layoutRight = false;
        for (std::uint32_t c = 0; c < 2; ++c)
            for (std::uint32_t f = 0; f < output.frames; ++f) output.data[c][f] = 0.5f * input.data[c][f];
    }));
    ASSERT_TRUE(backend->start(*node));
    const auto filter = [&] { return nodeDescribed(*registry, "TOLVO Output"); };
    ASSERT_TRUE(registry->waitUntil([&] { return filter().has_value(); }, 2s));
    EXPECT_EQ(filter()->properties["node.latency"], "1024/48000");
    EXPECT_EQ(filter()->properties["node.passive"], "true");
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, filter()->id, speakers));

    auto recorder = record(scratch("speakers.wav"));
    std::this_thread::sleep_for(200ms);
    auto player = play(makeTone("tone.wav", 440, 2));
    EXPECT_EQ(player->wait(), 0);
    stopRecording(*recorder);

    EXPECT_GT(cycles.load(), 20);
    EXPECT_TRUE(layoutRight) << "two planar ports in, two out, of equal size";
    EXPECT_EQ(AllocationCounter::count(), 0u) << "the cycle allocated on the data thread";
    const auto recording = Recording::read(scratch("speakers.wav"));
    for (unsigned c = 0; c < 2; ++c) {
        const auto steady = steadyPart(recording.channel(c));
        ASSERT_GT(steady.size(), 24000u);
        EXPECT_NEAR(amplitudeAt(steady, 48000, 440), 0.25, 0.01) << "only the halved tone reaches the speakers";
    }

    EXPECT_TRUE(backend->stop(*node));
    const int after = cycles;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cycles.load(), after) << "no cycle after the stop returned";
    EXPECT_TRUE(backend->destroyEqualizerNode(*node));
    EXPECT_TRUE(backend->destroyCaptureSink(tap));
    EXPECT_TRUE(registry->waitUntil([&] { return !anyTolvoNode(); }, 2s)) << "no node of ours is left";
}

// A running node moved to another sink plays there, with the same callback; a move to no sink, of no
// node, or of a node that plays on no sink says what failed and why.
TEST_F(PipeWireGraphTest, AMovedEqualizerNodePlaysOnTheNewSinkAndAFailedMoveSaysWhy) {
    server().addHeadset();
    ASSERT_TRUE(registry->waitUntil([&] { return registry->nodeNamed("headset").has_value(); }, 2s));
    const uint32_t headset = registry->nodeNamed("headset")->id;
    const graph::CaptureSinkId tap = globalTap();
    const graph::Result<graph::EqualizerNodeId> node = backend->createEqualizerNode(nodeOf(tap, "speakers"));
    ASSERT_TRUE(node);
    std::atomic<int> cycles{0};
    ASSERT_TRUE(backend->setProcess(
        *node, [&](const graph::Cycle&, const graph::AudioBuffers&, const graph::AudioBuffers&) { ++cycles; }));
    ASSERT_TRUE(backend->start(*node));
    const auto filter = [&] { return nodeDescribed(*registry, "TOLVO Output"); };
    ASSERT_TRUE(registry->waitUntil([&] { return filter().has_value(); }, 2s));
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(*registry, filter()->id, speakers));
    auto player = play(makeTone("tone.wav", 440, 5));
    const graph::Result<graph::EqualizerNodeId> capture = backend->createEqualizerNode(nodeOf(tap, ""));
    ASSERT_TRUE(capture);

    const struct {
        graph::EqualizerNodeId node;
        const char* sink;
        int code;
    } refused[] = {{*node, "nowhere", ENODEV}, {*node + 100, "headset", ESRCH}, {*capture, "headset", EOPNOTSUPP}};
    for (const auto& c : refused) {
        const graph::Result<void> moved = backend->moveEqualizerNode(c.node, c.sink);
        EXPECT_EQ(moved.code(), c.code) << c.sink;
        if (!moved) {
            EXPECT_EQ(moved.error().operation, "move the equalizer node");
        }
    }
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, filter()->id, speakers))
        << "a refused move changed nothing";

    const std::uint32_t filterId = filter()->id;
    EXPECT_TRUE(backend->moveEqualizerNode(*node, "headset"));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, filterId, headset));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, filterId, speakers, false));
    EXPECT_EQ(filter()->id, filterId) << "the node was made anew";
    EXPECT_TRUE(registry->waitUntil([&] { return backend->equalizerNodesOffDefault().valueOr(0) == 1; }, 2s))
        << "the speakers are still the default";
    const int before = cycles;
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(cycles.load(), before) << "the callback runs on there";

    EXPECT_TRUE(backend->destroyEqualizerNode(*capture));
    EXPECT_TRUE(backend->destroyEqualizerNode(*node));
    EXPECT_TRUE(backend->destroyCaptureSink(tap));
}

// A capture sink taken only while read leaves a playing stream on the speakers until its
// equalizer node runs; the start returns with the stream playing into it, past a path that ran.
TEST_F(PipeWireGraphTest, ACaptureSinkTakenWhenReadTakesTheStreamsOnceItsNodeRuns) {
    auto player = play(makeTone("tone.wav", 440, 10));
    const auto stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, speakers));
    graph::CaptureSelection selection{graph::CaptureSelection::Kind::allExcept, {clientOfProcess(getpid())}, {}};
    selection.whenRead = true;
    const graph::Result<graph::CaptureSinkId> tap = backend->createCaptureSink(selection);
    ASSERT_TRUE(tap);
    const uint32_t sink = tapNode();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(PipeWireTestGraph::linked(*registry, stream->id, speakers)) << "taken before it was read";
    EXPECT_FALSE(PipeWireTestGraph::linked(*registry, stream->id, sink));

    const graph::Result<graph::EqualizerNodeId> node = backend->createEqualizerNode(nodeOf(*tap, "speakers"));
    ASSERT_TRUE(node);
    std::atomic<int> silentCycles{0};
    std::atomic<int> cycles{0};
    ASSERT_TRUE(backend->setProcess(
        *node, [&](const graph::Cycle&, const graph::AudioBuffers& input, const graph::AudioBuffers& output) {
            const auto silent = [](float x) { return x == 0; };
            if (cycles++ == silentCycles && std::all_of(input.data[0], input.data[0] + input.frames, silent))
                ++silentCycles;
            for (std::uint32_t c = 0; c < 2; ++c) std::copy_n(input.data[c], output.frames, output.data[c]);
        }));
    ASSERT_TRUE(backend->start(*node));
    const std::vector<PipeWireLink> links = registry->links();
    EXPECT_TRUE(std::any_of(links.begin(), links.end(), [&](const PipeWireLink& link) {
        return link.outputNode == stream->id && link.inputNode == sink && link.active;
    })) << "the start returned before the stream played into the capture sink";
    EXPECT_FALSE(PipeWireTestGraph::linked(*registry, stream->id, speakers));
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(silentCycles.load(), 0) << "the path ran no cycle before the stream reached it";
    EXPECT_GT(cycles.load(), silentCycles.load()) << "the stream's sound did not reach the path";

    EXPECT_TRUE(backend->stop(*node));
    EXPECT_TRUE(backend->destroyEqualizerNode(*node));
    EXPECT_TRUE(backend->destroyCaptureSink(*tap));
}

TEST_F(PipeWireGraphTest, AnEqualizerNodeWithoutASinkCapturesTheCaptureSinkOnItsOwnClock) {
    const graph::CaptureSinkId tap = globalTap();
    const graph::Result<graph::EqualizerNodeId> node = backend->createEqualizerNode(nodeOf(tap, ""));
    ASSERT_TRUE(node);

    std::vector<float> captured(48000 * 2 * 3);
    std::atomic<std::size_t> filled{0};
    ASSERT_TRUE(backend->setProcess(*node, [&](const graph::Cycle&, const graph::AudioBuffers& input,
                                               const graph::AudioBuffers& output) {
        if (input.count != 1 || input.channelsEach != 2 || output.count != 0) return;
        const std::size_t n = std::size_t(input.frames) * 2;
        const std::size_t at = filled;
        const std::size_t count = std::min(n, captured.size() - at);
        std::memcpy(captured.data() + at, input.data[0], count * 4);
        filled = at + count;
    }));
    ASSERT_TRUE(backend->start(*node));
    auto player = play(makeTone("tone.wav", 1000, 2));
    EXPECT_EQ(player->wait(), 0);
    EXPECT_TRUE(backend->stop(*node));

    std::vector<float> left;
    for (std::size_t i = 0; i < filled; i += 2) left.push_back(captured[i]);
    const auto steady = steadyPart(left);
    ASSERT_GT(steady.size(), 24000u);
    EXPECT_NEAR(amplitudeAt(steady, 48000, 1000), 0.5, 0.02);
    EXPECT_TRUE(backend->destroyEqualizerNode(*node));
    EXPECT_TRUE(backend->destroyCaptureSink(tap));
}

TEST_F(PipeWireGraphTest, TheEnginePlaysOnTheDefaultSinkAndAMoveIsAConfigurationChange) {
    auto engine = steadyEngine();
    ASSERT_TRUE(engine);
    DeterministicMainLoop loop;
    int changes = 0;
    engine->addConfigurationChangeObserver([&] { ++changes; });
    engine->start();
    const auto stream = [&] { return nodeDescribed(*registry, "TOLVO"); };
    ASSERT_TRUE(registry->waitUntil([&] { return stream().has_value(); }, 2s));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream()->id, speakers));

    server().addHeadset();
    server().setDefaultSink("headset");
    const uint32_t headset = registry->nodeNamed("headset")->id;
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream()->id, headset));
    for (int i = 0; i < 50 && changes == 0; ++i) {
        std::this_thread::sleep_for(20ms);
        loop.runPending();
    }
    EXPECT_GT(changes, 0);
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_TRUE(registry->waitUntil([&] { return !stream(); }, 2s));
}

TEST_F(PipeWireGraphTest, AServerRestartIsHeardAtTheLossAndAtTheReturnWithANewDevice) {
    const graph::NodeId before = *OutputDevice::defaultDeviceID();
    auto queue = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    ListenerProbe probe;
    const graph::Result<graph::Subscription> onDevice =
        backend->subscribe(graph::GraphEvent::defaultSinkChanged, queue, probe.listener());
    ASSERT_TRUE(onDevice);

    registry.reset();
    observer.reset();
    server().stop();
    ASSERT_TRUE(probe.waitForCalls(1));
    EXPECT_FALSE(OutputDevice::defaultDeviceID());
    EXPECT_FALSE(backend->connected());
    EXPECT_EQ(backend->createCaptureSink({}).code(), EHOSTDOWN);

    server().start();
    ASSERT_TRUE(probe.waitForCalls(2, 5s));
    // The session manager may publish the default in more than one step.
    std::optional<graph::NodeId> after;
    for (int i = 0; i < 100 && !(after = OutputDevice::defaultDeviceID()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, before) << "an id from before the restart names nothing now";
    EXPECT_EQ(sinkName(*after), "speakers");
    EXPECT_FALSE(sinkName(before));
    EXPECT_TRUE(backend->connected());
    EXPECT_TRUE(backend->unsubscribe(*onDevice));

    observer = std::make_unique<PipeWireConnection>("tolvo-test-observer");
    registry = std::make_unique<PipeWireRegistry>(*observer);
}
