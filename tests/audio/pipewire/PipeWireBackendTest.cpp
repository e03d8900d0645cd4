#include "audio/pipewire/PipeWireBackend.h"

#include "audio/DeviceQueries.h"
#include "audio/hal/AudioHardware.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "runtime/DeterministicMainLoop.h"
#include "runtime/SerialQueue.h"

#include "AllocationCounter.h"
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

// Counts the calls of a property listener and lets a test wait for the next one.
class ListenerProbe {
public:
    hal::PropertyListener listener() {
        return std::make_shared<hal::PropertyListenerBlock>([this](std::span<const hal::PropertyAddress>) {
            std::lock_guard guard(mutex_);
            ++calls_;
            changed_.notify_all();
        });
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

hal::TapDescription tapDescription(hal::TapDescription description) {
    description.uuid = UUID::random();
    description.name = "TOLVO System Tap";
    description.isPrivate = true;
    description.muteBehavior = hal::TapDescription::MuteBehavior::muted;
    return description;
}

std::optional<PipeWireNode> nodeDescribed(const PipeWireRegistry& registry, const std::string& description) {
    for (const PipeWireNode& node : registry.nodes())
        if (node.description == description) return node;
    return std::nullopt;
}

// An engine whose source plays a steady 0.1 on both channels.
std::unique_ptr<hal::AudioEngine> steadyEngine() {
    auto engine = hal::makeAudioEngine();
    if (!engine) return engine;
    engine->attachSourceNode(48000, 2, [](bool&, const hal::TimeStamp&, std::uint32_t frames, hal::BufferList& list) {
        for (std::uint32_t c = 0; c < list.numberBuffers; ++c)
            std::fill_n(static_cast<float*>(list.buffers[c].data), frames, 0.1f);
        return hal::status::ok;
    });
    return engine;
}

} // namespace

class PipeWireBackendTest : public SoundServerTest {
protected:
    void SetUp() override {
        SoundServerTest::SetUp();
        backend = std::make_shared<PipeWireBackend>();
        hal::install(backend);
        observer = std::make_unique<PipeWireConnection>("tolvo-test-observer");
        registry = std::make_unique<PipeWireRegistry>(*observer);
        speakers = registry->nodeNamed("speakers")->id;
    }
    void TearDown() override {
        hal::install(nullptr);
        backend.reset();
        registry.reset();
        observer.reset();
        SoundServerTest::TearDown();
    }

    hal::ObjectID globalTap(const UUID& uuid = UUID::random()) {
        const hal::ObjectID own = translatePIDToProcessObject(getpid());
        EXPECT_NE(own, hal::kObjectUnknown);
        hal::TapDescription description = tapDescription(hal::TapDescription::stereoGlobalTapButExcludeProcesses({own}));
        description.uuid = uuid;
        hal::ObjectID tap = 0;
        EXPECT_EQ(hal::AudioHardwareCreateProcessTap(description, tap), hal::status::ok);
        return tap;
    }

    static hal::Dictionary aggregateOf(const UUID& tap, const std::string& master) {
        namespace key = hal::aggregate_key;
        hal::Dictionary description{
            {key::name, std::string(master.empty() ? "TOLVO Capture" : "TOLVO Output")},
            {key::uid, std::string(master.empty() ? "com.tolvo.app.capture" : "com.tolvo.app.aggregate")},
            {key::isPrivate, true},
            {key::isStacked, false},
            {key::tapAutoStart, true},
            {key::subDeviceList, hal::DictionaryArray{}},
            {key::tapList, hal::DictionaryArray{hal::Dictionary{{key::subTapUID, tap.toString()},
                                                                {key::subTapDriftCompensation, true}}}},
        };
        if (!master.empty()) {
            description.set(key::masterSubDevice, master);
            description.set(key::subDeviceList,
                            hal::DictionaryArray{hal::Dictionary{{key::subDeviceUID, master},
                                                                 {key::subDeviceInputChannels, std::int64_t{0}}}});
        }
        return description;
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

    std::shared_ptr<PipeWireBackend> backend;
    std::unique_ptr<PipeWireConnection> observer;
    std::unique_ptr<PipeWireRegistry> registry;
    uint32_t speakers = 0;
};

TEST_F(PipeWireBackendTest, TheDefaultDeviceIsTheUsersSinkWithItsNameAndRateAndItsListenersRunOnTheQueue) {
    const std::optional<hal::ObjectID> device = OutputDevice::defaultDeviceID();
    ASSERT_TRUE(device);
    EXPECT_EQ(deviceUID(*device), "speakers");
    EXPECT_EQ(OutputDevice::name(*device), "Speakers");
    EXPECT_EQ(OutputDevice::nominalSampleRate(*device), 48000.0);
    EXPECT_EQ(OutputDevice::name(0), "Unknown");

    auto queue = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    ListenerProbe deviceProbe, rateProbe;
    const hal::PropertyListener onDevice = deviceProbe.listener();
    const hal::PropertyListener onRate = rateProbe.listener();
    const hal::PropertyAddress dOut{hal::selector::defaultOutputDevice};
    const hal::PropertyAddress nsrt{hal::selector::nominalSampleRate};
    ASSERT_EQ(hal::AudioObjectAddPropertyListenerBlock(hal::kSystemObject, dOut, queue, onDevice), hal::status::ok);
    ASSERT_EQ(hal::AudioObjectAddPropertyListenerBlock(*device, nsrt, queue, onRate), hal::status::ok);

    server().addHeadset();
    server().setDefaultSink("headset");
    ASSERT_TRUE(deviceProbe.waitForCalls(1));
    const std::optional<hal::ObjectID> headset = OutputDevice::defaultDeviceID();
    ASSERT_TRUE(headset);
    EXPECT_NE(*headset, *device);
    EXPECT_EQ(deviceUID(*headset), "headset");

    server().forceRate(44100);
    ASSERT_TRUE(rateProbe.waitForCalls(1));
    EXPECT_EQ(OutputDevice::nominalSampleRate(*headset), 44100.0);

    // Removal is exact: a listener gone hears nothing more, and removing it twice is refused.
    EXPECT_EQ(hal::AudioObjectRemovePropertyListenerBlock(hal::kSystemObject, dOut, queue, onDevice), hal::status::ok);
    EXPECT_NE(hal::AudioObjectRemovePropertyListenerBlock(hal::kSystemObject, dOut, queue, onDevice), hal::status::ok);
    const int before = deviceProbe.calls();
    server().setDefaultSink("speakers");
    server().forceRate(48000);
    ASSERT_TRUE(rateProbe.waitForCalls(2));
    queue->drain();
    EXPECT_EQ(deviceProbe.calls(), before);
    EXPECT_EQ(hal::AudioObjectRemovePropertyListenerBlock(*device, nsrt, queue, onRate), hal::status::ok);
}

TEST_F(PipeWireBackendTest, ProcessesAreTheServersClientsWithTheirPidsAndWhetherTheyPlay) {
    EXPECT_NE(translatePIDToProcessObject(getpid()), hal::kObjectUnknown);
    EXPECT_FALSE(AudioActivity::isAnyTapSourcePlaying());

    auto player = play(makeTone("tone.wav", 440, 4));
    ASSERT_TRUE(PipeWireTestGraph::waitForStreamOf(*registry, player->pid()));
    // The backend's own mirror may hear of the client a moment after ours.
    hal::ObjectID process = hal::kObjectUnknown;
    registry->waitUntil([&] { return (process = translatePIDToProcessObject(player->pid())) != hal::kObjectUnknown; }, 2s);
    ASSERT_NE(process, hal::kObjectUnknown);
    pid_t pid = 0;
    std::uint32_t size = sizeof pid;
    ASSERT_EQ(hal::AudioObjectGetPropertyData(process, {hal::selector::processPID}, 0, nullptr, size, &pid),
              hal::status::ok);
    EXPECT_EQ(pid, player->pid());
    EXPECT_TRUE(registry->waitUntil(
        [&] {
            std::uint32_t running = 0, size = sizeof running;
            return hal::AudioObjectGetPropertyData(process, {hal::selector::processIsRunningOutput}, 0, nullptr, size,
                                                   &running) == hal::status::ok &&
                   running != 0;
        },
        3s));
    EXPECT_TRUE(AudioActivity::isAnyTapSourcePlaying()) << "with no tap, any other process that plays";

    bool listed = false;
    for (const hal::RunningApplication& app : hal::runningApplications())
        if (app.processIdentifier == player->pid() && app.bundleIdentifier == "pw-cat") listed = true;
    EXPECT_TRUE(listed) << "a client is found by its application.process.binary";
    EXPECT_EQ(translatePIDToProcessObject(999999), hal::kObjectUnknown);
}

// What wakes a monitor that sleeps while nothing plays: streams of other processes only.
TEST_F(PipeWireBackendTest, AStreamOfAnotherProcessIsHeardWhenItStartsAndOneOfOursIsNot) {
    auto queue = std::make_shared<SerialQueue>("test.listeners");
    ListenerProbe probe;
    const hal::PropertyListener onStart = probe.listener();
    const hal::PropertyAddress started{hal::selector::outputStreamStarted};
    ASSERT_EQ(hal::AudioObjectAddPropertyListenerBlock(hal::kSystemObject, started, queue, onStart), hal::status::ok);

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
    EXPECT_EQ(hal::AudioObjectRemovePropertyListenerBlock(hal::kSystemObject, started, queue, onStart), hal::status::ok);
}

TEST_F(PipeWireBackendTest, AGlobalTapTakesEveryOtherStreamNowAndLaterAndHandsThemBack) {
    auto early = play(makeTone("early.wav", 440, 10));
    const auto earlyStream = PipeWireTestGraph::waitForStreamOf(*registry, early->pid());
    ASSERT_TRUE(earlyStream);
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(*registry, earlyStream->id, speakers));
    const PipeWireDefaults defaultsBefore = registry->defaults();

    const hal::ObjectID tap = globalTap();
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

    hal::StreamFormat format;
    std::uint32_t size = sizeof format;
    ASSERT_EQ(hal::AudioObjectGetPropertyData(tap, {hal::selector::tapFormat}, 0, nullptr, size, &format),
              hal::status::ok);
    EXPECT_EQ(format.sampleRate, 48000.0);
    EXPECT_EQ(format.channelsPerFrame, 2u);
    // The tap is ours: never the default device, and the user's choice is left as it was.
    EXPECT_EQ(deviceUID(*OutputDevice::defaultDeviceID()), "speakers");
    EXPECT_EQ(registry->defaults().configuredAudioSink, defaultsBefore.configuredAudioSink);

    EXPECT_EQ(hal::AudioHardwareDestroyProcessTap(tap), hal::status::ok);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, earlyStream->id, speakers));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, lateStream->id, speakers));
    EXPECT_TRUE(registry->waitUntil([&] { return !registry->node(sink); }, 2s));
    EXPECT_FALSE(registry->streamTarget(earlyStream->id));
}

TEST_F(PipeWireBackendTest, ATapThatGoesLeavesTheStreamsANewerTapHasTakenWithIt) {
    auto player = play(makeTone("tone.wav", 440, 10));
    const auto stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
    ASSERT_TRUE(stream);
    const hal::ObjectID first = globalTap();
    const uint32_t firstSink = tapNode();
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, firstSink));

    const hal::ObjectID second = globalTap();
    uint32_t secondSink = 0;
    registry->waitUntil([&] {
        for (const PipeWireNode& node : registry->nodes())
            if (node.description == "TOLVO System Tap" && node.id != firstSink) secondSink = node.id;
        return secondSink != 0;
    }, 2s);
    ASSERT_NE(secondSink, 0u);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, secondSink));

    EXPECT_EQ(hal::AudioHardwareDestroyProcessTap(first), hal::status::ok);
    bool reachedSpeakers = false;
    registry->waitUntil([&] { return reachedSpeakers = reachedSpeakers || PipeWireTestGraph::linked(*registry, stream->id, speakers); },
                        500ms);
    EXPECT_FALSE(reachedSpeakers) << "the stream went to the hardware when the older tap went";
    EXPECT_TRUE(PipeWireTestGraph::linked(*registry, stream->id, secondSink));

    EXPECT_EQ(hal::AudioHardwareDestroyProcessTap(second), hal::status::ok);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, speakers));
}

// The hand-back of streams left on no device may run while a start is under way: a stream the new
// tap takes, caught between two of its links, stays the tap's and never reaches the device as well.
TEST_F(PipeWireBackendTest, AHandBackToTheDefaultLeavesAStreamThatATapTakesWithTheTap) {
    auto player = play(makeTone("tone.wav", 440, 10));
    const auto stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
    ASSERT_TRUE(stream);
    const hal::ObjectID tap = globalTap();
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
    EXPECT_EQ(hal::AudioHardwareDestroyProcessTap(tap), hal::status::ok);
}

TEST_F(PipeWireBackendTest, AMixdownTapTakesOnlyTheListedProcessAndADescriptionWriteReroutes) {
    auto chosen = play(makeTone("chosen.wav", 440, 10));
    auto other = play(makeTone("other.wav", 880, 10));
    const auto chosenStream = PipeWireTestGraph::waitForStreamOf(*registry, chosen->pid());
    const auto otherStream = PipeWireTestGraph::waitForStreamOf(*registry, other->pid());
    ASSERT_TRUE(chosenStream && otherStream);

    const hal::ObjectID process = translatePIDToProcessObject(chosen->pid());
    hal::ObjectID tap = 0;
    ASSERT_EQ(hal::AudioHardwareCreateProcessTap(
                  tapDescription(hal::TapDescription::stereoMixdownOfProcesses({process})), tap),
              hal::status::ok);
    const uint32_t sink = tapNode();
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, chosenStream->id, sink));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, otherStream->id, speakers));
    EXPECT_FALSE(PipeWireTestGraph::linked(*registry, otherStream->id, sink));

    // 'tdsc': the same tap now takes everything but our own process.
    const auto description = std::make_shared<hal::TapDescription>(
        tapDescription(hal::TapDescription::stereoGlobalTapButExcludeProcesses({translatePIDToProcessObject(getpid())})));
    const hal::TapDescription* pointer = description.get();
    ASSERT_EQ(hal::AudioObjectSetPropertyData(tap, {hal::selector::tapDescription}, 0, nullptr, sizeof pointer, &pointer),
              hal::status::ok);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, otherStream->id, sink));
    EXPECT_EQ(hal::AudioHardwareDestroyProcessTap(tap), hal::status::ok);
}

TEST_F(PipeWireBackendTest, TheSingleDeviceAggregateRunsTheIOBlockBetweenTheTapAndTheSpeakers) {
    const UUID uuid = UUID::random();
    const hal::ObjectID tap = globalTap(uuid);
    hal::ObjectID aggregate = 0;
    EXPECT_EQ(hal::AudioHardwareCreateAggregateDevice(aggregateOf(UUID::random(), "speakers"), aggregate),
              hal::status::badObject)
        << "a description naming no tap of ours";
    EXPECT_EQ(hal::AudioHardwareCreateAggregateDevice(aggregateOf(uuid, "nowhere"), aggregate), hal::status::badDevice);
    ASSERT_EQ(hal::AudioHardwareCreateAggregateDevice(aggregateOf(uuid, "speakers"), aggregate), hal::status::ok);
    EXPECT_EQ(deviceUID(aggregate), "com.tolvo.app.aggregate");
    const std::uint32_t quantum = 1024;
    EXPECT_EQ(hal::AudioObjectSetPropertyData(aggregate, {hal::selector::bufferFrameSize}, 0, nullptr, sizeof quantum,
                                              &quantum),
              hal::status::ok);

    std::atomic<int> cycles{0};
    std::atomic<bool> layoutRight{true};
    hal::IOProcID proc = 0;
    ASSERT_EQ(hal::AudioDeviceCreateIOProcIDWithBlock(
                  proc, aggregate,
                  [&](const hal::TimeStamp&, const hal::BufferList& input, const hal::TimeStamp&, hal::BufferList& output,
                      const hal::TimeStamp&) {
                      if (cycles++ == 0) {
                          AllocationCounter::reset();
                          AllocationCounter::watchCurrentThread(true);
                      }
                      const hal::AudioBuffer& in = input.buffers[0];
                      hal::AudioBuffer& out = output.buffers[0];
                      if (input.numberBuffers != 1 || output.numberBuffers != 1 || in.numberChannels != 2 ||
                          out.numberChannels != 2 || in.dataByteSize != out.dataByteSize || in.dataByteSize == 0)
                          layoutRight = false;
                      const auto* source = static_cast<const float*>(in.data);
                      auto* target = static_cast<float*>(out.data);
                      for (std::uint32_t i = 0; i < out.dataByteSize / 4; ++i) target[i] = 0.5f * source[i];
                  }),
              hal::status::ok);
    ASSERT_EQ(hal::AudioDeviceStart(aggregate, proc), hal::status::ok);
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
    EXPECT_TRUE(layoutRight) << "one interleaved stereo buffer in, one out, of equal size";
    EXPECT_EQ(AllocationCounter::count(), 0u) << "the IO cycle allocated on the data thread";
    const auto recording = Recording::read(scratch("speakers.wav"));
    for (unsigned c = 0; c < 2; ++c) {
        const auto steady = steadyPart(recording.channel(c));
        ASSERT_GT(steady.size(), 24000u);
        EXPECT_NEAR(amplitudeAt(steady, 48000, 440), 0.25, 0.01) << "only the halved tone reaches the speakers";
    }

    EXPECT_EQ(hal::AudioDeviceStop(aggregate, proc), hal::status::ok);
    const int after = cycles;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cycles.load(), after) << "no cycle after the stop returned";
    EXPECT_EQ(hal::AudioDeviceDestroyIOProcID(aggregate, proc), hal::status::ok);
    EXPECT_EQ(hal::AudioHardwareDestroyAggregateDevice(aggregate), hal::status::ok);
    EXPECT_EQ(hal::AudioHardwareDestroyProcessTap(tap), hal::status::ok);
    EXPECT_TRUE(registry->waitUntil([&] { return !anyTolvoNode(); }, 2s)) << "no node of ours is left";
}

// A tap muted only while it is read leaves a playing stream on the speakers until its filter runs;
// the start returns with the stream playing into the tap, past a path that already ran.
TEST_F(PipeWireBackendTest, ATapMutedWhileReadTakesTheStreamsOnceItsFilterRuns) {
    auto player = play(makeTone("tone.wav", 440, 10));
    const auto stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, speakers));
    const UUID uuid = UUID::random();
    hal::TapDescription description = tapDescription(
        hal::TapDescription::stereoGlobalTapButExcludeProcesses({translatePIDToProcessObject(getpid())}));
    description.uuid = uuid;
    description.muteBehavior = hal::TapDescription::MuteBehavior::mutedWhenTapped;
    hal::ObjectID tap = 0;
    ASSERT_EQ(hal::AudioHardwareCreateProcessTap(description, tap), hal::status::ok);
    const uint32_t sink = tapNode();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(PipeWireTestGraph::linked(*registry, stream->id, speakers)) << "taken before it was read";
    EXPECT_FALSE(PipeWireTestGraph::linked(*registry, stream->id, sink));

    hal::ObjectID aggregate = 0;
    ASSERT_EQ(hal::AudioHardwareCreateAggregateDevice(aggregateOf(uuid, "speakers"), aggregate), hal::status::ok);
    std::atomic<int> silentCycles{0};
    std::atomic<int> cycles{0};
    hal::IOProcID proc = 0;
    ASSERT_EQ(hal::AudioDeviceCreateIOProcIDWithBlock(
                  proc, aggregate,
                  [&](const hal::TimeStamp&, const hal::BufferList& input, const hal::TimeStamp&,
                      hal::BufferList& output, const hal::TimeStamp&) {
                      const auto* source = static_cast<const float*>(input.buffers[0].data);
                      const std::uint32_t n = input.buffers[0].dataByteSize / 4;
                      if (cycles++ == silentCycles && std::all_of(source, source + n, [](float x) { return x == 0; }))
                          ++silentCycles;
                      std::memcpy(output.buffers[0].data, source, output.buffers[0].dataByteSize);
                  }),
              hal::status::ok);
    ASSERT_EQ(hal::AudioDeviceStart(aggregate, proc), hal::status::ok);
    const std::vector<PipeWireLink> links = registry->links();
    EXPECT_TRUE(std::any_of(links.begin(), links.end(), [&](const PipeWireLink& link) {
        return link.outputNode == stream->id && link.inputNode == sink && link.active;
    })) << "the start returned before the stream played into the tap";
    EXPECT_FALSE(PipeWireTestGraph::linked(*registry, stream->id, speakers));
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(silentCycles.load(), 0) << "the path ran no cycle before the stream reached it";
    EXPECT_GT(cycles.load(), silentCycles.load()) << "the stream's sound did not reach the path";

    EXPECT_EQ(hal::AudioDeviceStop(aggregate, proc), hal::status::ok);
    EXPECT_EQ(hal::AudioDeviceDestroyIOProcID(aggregate, proc), hal::status::ok);
    EXPECT_EQ(hal::AudioHardwareDestroyAggregateDevice(aggregate), hal::status::ok);
    EXPECT_EQ(hal::AudioHardwareDestroyProcessTap(tap), hal::status::ok);
}

TEST_F(PipeWireBackendTest, TheTapOnlyAggregateCapturesTheTapOnItsOwnClock) {
    const UUID uuid = UUID::random();
    const hal::ObjectID tap = globalTap(uuid);
    hal::ObjectID aggregate = 0;
    ASSERT_EQ(hal::AudioHardwareCreateAggregateDevice(aggregateOf(uuid, ""), aggregate), hal::status::ok);

    std::vector<float> captured(48000 * 2 * 3);
    std::atomic<std::size_t> filled{0};
    hal::IOProcID proc = 0;
    ASSERT_EQ(hal::AudioDeviceCreateIOProcIDWithBlock(
                  proc, aggregate,
                  [&](const hal::TimeStamp&, const hal::BufferList& input, const hal::TimeStamp&, hal::BufferList& output,
                      const hal::TimeStamp&) {
                      if (input.numberBuffers != 1 || output.numberBuffers != 0) return;
                      const std::size_t n = input.buffers[0].dataByteSize / 4;
                      const std::size_t at = filled;
                      const std::size_t count = std::min(n, captured.size() - at);
                      std::memcpy(captured.data() + at, input.buffers[0].data, count * 4);
                      filled = at + count;
                  }),
              hal::status::ok);
    ASSERT_EQ(hal::AudioDeviceStart(aggregate, proc), hal::status::ok);
    auto player = play(makeTone("tone.wav", 1000, 2));
    EXPECT_EQ(player->wait(), 0);
    EXPECT_EQ(hal::AudioDeviceStop(aggregate, proc), hal::status::ok);

    std::vector<float> left;
    for (std::size_t i = 0; i < filled; i += 2) left.push_back(captured[i]);
    const auto steady = steadyPart(left);
    ASSERT_GT(steady.size(), 24000u);
    EXPECT_NEAR(amplitudeAt(steady, 48000, 1000), 0.5, 0.02);
    EXPECT_EQ(hal::AudioDeviceDestroyIOProcID(aggregate, proc), hal::status::ok);
    EXPECT_EQ(hal::AudioHardwareDestroyAggregateDevice(aggregate), hal::status::ok);
    EXPECT_EQ(hal::AudioHardwareDestroyProcessTap(tap), hal::status::ok);
}

TEST_F(PipeWireBackendTest, TheEnginePlaysOnTheDefaultSinkAndAMoveIsAConfigurationChange) {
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

TEST_F(PipeWireBackendTest, AServerRestartIsHeardAtTheLossAndAtTheReturnWithANewDevice) {
    const hal::ObjectID before = *OutputDevice::defaultDeviceID();
    auto queue = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    ListenerProbe probe;
    const hal::PropertyListener onDevice = probe.listener();
    const hal::PropertyAddress dOut{hal::selector::defaultOutputDevice};
    ASSERT_EQ(hal::AudioObjectAddPropertyListenerBlock(hal::kSystemObject, dOut, queue, onDevice), hal::status::ok);

    registry.reset();
    observer.reset();
    server().stop();
    ASSERT_TRUE(probe.waitForCalls(1));
    EXPECT_FALSE(OutputDevice::defaultDeviceID());
    EXPECT_FALSE(backend->connected());
    hal::ObjectID tap = 0;
    EXPECT_EQ(hal::AudioHardwareCreateProcessTap(
                  tapDescription(hal::TapDescription::stereoGlobalTapButExcludeProcesses({})), tap),
              hal::status::notRunning);

    server().start();
    ASSERT_TRUE(probe.waitForCalls(2, 5s));
    // The session manager may publish the default in more than one step.
    std::optional<hal::ObjectID> after;
    for (int i = 0; i < 100 && !(after = OutputDevice::defaultDeviceID()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, before) << "an id from before the restart names nothing now";
    EXPECT_EQ(deviceUID(*after), "speakers");
    EXPECT_FALSE(deviceUID(before));
    EXPECT_TRUE(backend->connected());
    EXPECT_EQ(hal::AudioObjectRemovePropertyListenerBlock(hal::kSystemObject, dOut, queue, onDevice), hal::status::ok);

    observer = std::make_unique<PipeWireConnection>("tolvo-test-observer");
    registry = std::make_unique<PipeWireRegistry>(*observer);
}
