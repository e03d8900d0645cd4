#include "audio/hal/AudioHardware.h"
#include "audio/virtual/VirtualAudioSystem.h"
#include "runtime/DeterministicMainLoop.h"
#include "runtime/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace tolvo::hal {
namespace {

using namespace std::chrono_literals;
namespace key = aggregate_key;

class VirtualAudioSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        install(system);
        speakers = system->addOutputDevice("speakers", "Speakers", 48000);
        system->setDefaultOutputDevice(speakers);
    }
    void TearDown() override { install(nullptr); }

    ObjectID makeTap(TapDescription description) {
        ObjectID tap = 0;
        EXPECT_EQ(AudioHardwareCreateProcessTap(description, tap), status::ok);
        return tap;
    }

    static Dictionary aggregate(const std::string& tapUUID, const std::string& master = "speakers") {
        return Dictionary{{key::name, std::string("Test")},
                          {key::uid, std::string("test.aggregate")},
                          {key::isPrivate, true},
                          {key::masterSubDevice, master},
                          {key::subDeviceList,
                           DictionaryArray{Dictionary{{key::subDeviceUID, master},
                                                      {key::subDeviceInputChannels, std::int64_t{0}}}}},
                          {key::tapList, DictionaryArray{Dictionary{{key::subTapUID, tapUUID},
                                                                    {key::subTapDriftCompensation, true}}}}};
    }

    std::shared_ptr<VirtualAudioSystem> system = std::make_shared<VirtualAudioSystem>();
    ObjectID speakers = 0;
};

TEST_F(VirtualAudioSystemTest, AggregateDescriptionsAreCheckedLikeAServer) {
    auto description = TapDescription::stereoGlobalTapButExcludeProcesses({system->ownProcess()});
    makeTap(description);
    const std::string tapUID = description.uuid.toString();

    struct Case {
        const char* what;
        Dictionary dictionary;
        Status expected;
    };
    Dictionary unknownKey = aggregate(tapUID);
    unknownKey.set("clock", std::string("speakers"));
    Dictionary wrongType = aggregate(tapUID);
    wrongType.set(key::isPrivate, std::string("yes"));
    const Dictionary noName = Dictionary{{key::uid, std::string("x")}, {key::tapList, *aggregate(tapUID).array(key::tapList)}};
    const Case cases[] = {
        {"unknown key", unknownKey, status::unknownProperty},
        {"wrong value type", wrongType, status::unknownProperty},
        {"missing master device", aggregate(tapUID, "headphones"), status::badDevice},
        {"unknown tap UID", aggregate(UUID::random().toString()), status::badObject},
        {"no name", noName, status::unspecified},
    };
    for (const Case& c : cases) {
        ObjectID device = 0;
        EXPECT_EQ(AudioHardwareCreateAggregateDevice(c.dictionary, device), c.expected) << c.what;
    }
    EXPECT_EQ(system->aggregateCount(), 0u);

    ObjectID device = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(aggregate(tapUID), device), status::ok);
    EXPECT_NE(device, 0u);
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(aggregate(tapUID), device), status::alreadyExists)
        << "the UID is taken";
}

TEST_F(VirtualAudioSystemTest, IOCyclesCarryTheTapMixAndTheSpeakersKeepTheOutput) {
    const ObjectID other = system->addProcess(4242, "org.example.player");
    const ObjectID quiet = system->addProcess(4343, "org.example.quiet");
    system->setSignal(other, [](std::int64_t first, double, std::uint32_t frames, float* out) {
        for (std::uint32_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = static_cast<float>(first + i);
    });
    system->setSignal(system->ownProcess(), VirtualAudioSystem::tone(1000, 0.5F));
    system->setSignal(quiet, VirtualAudioSystem::tone(300, 0.5F));
    system->setPlaying(other, true);
    system->setPlaying(system->ownProcess(), true); // excluded from the tap
    system->setPlaying(quiet, false);               // not playing

    auto description = TapDescription::stereoGlobalTapButExcludeProcesses({system->ownProcess()});
    makeTap(description);
    ObjectID device = 0;
    ASSERT_EQ(AudioHardwareCreateAggregateDevice(aggregate(description.uuid.toString()), device), status::ok);

    std::vector<float> seen;
    seen.reserve(4096);
    IOProcID proc = 0;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                  proc, device,
                  [&](const TimeStamp&, const BufferList& in, const TimeStamp&, BufferList& out, const TimeStamp&) {
                      ASSERT_EQ(in.numberBuffers, 1u);
                      ASSERT_EQ(out.numberBuffers, 1u);
                      const auto* samples = static_cast<const float*>(in.buffers[0].data);
                      seen.insert(seen.end(), samples, samples + in.buffers[0].dataByteSize / 4);
                      auto* output = static_cast<float*>(out.buffers[0].data);
                      for (std::uint32_t i = 0; i < out.buffers[0].dataByteSize / 4; ++i) output[i] = -samples[i];
                  }),
              status::ok);
    system->recordSpeakers(speakers, 2048);
    ASSERT_EQ(AudioDeviceStart(device, proc), status::ok);

    system->advance(20ms); // cycles fall due at 0 and 10.7 ms
    ASSERT_EQ(seen.size(), 2u * 1024u);
    for (std::size_t f = 0; f < 1024; ++f) ASSERT_EQ(seen[2 * f], static_cast<float>(f)) << f;

    const std::vector<float> played = system->speakerSamples(speakers);
    ASSERT_EQ(played.size(), seen.size());
    EXPECT_EQ(played[2 * 700 + 1], -700.0F);

    ASSERT_EQ(AudioDeviceStop(device, proc), status::ok);
    system->advance(1s);
    EXPECT_EQ(seen.size(), 2u * 1024u) << "a stopped callback runs no more";
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), status::ok);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(1000), status::badObject);
}

TEST_F(VirtualAudioSystemTest, ListenersRunOnTheirQueueUntilRemovedByIdentity) {
    auto queue = std::make_shared<SerialQueue>("test.listeners");
    std::atomic<int> calls{0};
    std::atomic<bool> onQueue{true};
    const PropertyAddress address{selector::defaultOutputDevice};
    PropertyListener listener = std::make_shared<PropertyListenerBlock>([&](std::span<const PropertyAddress> changed) {
        if (!queue->isCurrent() || changed.size() != 1 || changed[0] != address) onQueue = false;
        ++calls;
    });
    PropertyListener lookalike = std::make_shared<PropertyListenerBlock>(*listener);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kSystemObject, address, queue, listener), status::ok);

    const ObjectID headset = system->addOutputDevice("headset", "Headset", 44100);
    system->setDefaultOutputDevice(headset);
    system->drainListenerQueues();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(onQueue.load());

    EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kSystemObject, address, queue, lookalike), status::ok)
        << "a copy of the callback is another registration";
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kSystemObject, address, queue, listener), status::ok);
    system->setDefaultOutputDevice(speakers);
    system->drainListenerQueues();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(system->listenerCount(), 0u);
}

TEST_F(VirtualAudioSystemTest, InjectedStatusesAndPropertyReads) {
    system->fail(VirtualAudioSystem::Operation::createProcessTap, status::illegalOperation);
    ObjectID tap = 0;
    EXPECT_EQ(AudioHardwareCreateProcessTap(TapDescription::stereoGlobalTapButExcludeProcesses({}), tap),
              status::illegalOperation);
    EXPECT_EQ(system->tapCount(), 0u);
    system->clearFailures();

    double rate = 0;
    std::uint32_t size = sizeof rate;
    const PropertyAddress nsrt{selector::nominalSampleRate};
    EXPECT_EQ(AudioObjectGetPropertyData(speakers, nsrt, 0, nullptr, size, &rate), status::ok);
    EXPECT_EQ(rate, 48000.0);
    system->failProperty(selector::nominalSampleRate, -50);
    EXPECT_EQ(AudioObjectGetPropertyData(speakers, nsrt, 0, nullptr, size, &rate), -50);

    char text[64];
    size = sizeof text;
    ASSERT_EQ(AudioObjectGetPropertyData(speakers, PropertyAddress{selector::name}, 0, nullptr, size, text), status::ok);
    EXPECT_EQ(std::string(text, size), "Speakers");

    install(nullptr);
    EXPECT_EQ(AudioObjectGetPropertyData(speakers, nsrt, 0, nullptr, size, &rate), status::notRunning);
}

TEST_F(VirtualAudioSystemTest, EngineRendersOnTheOutputClockAgainstTheTapClock) {
    system->setClockDrift(speakers, 100);
    DeterministicMainLoop loop;
    std::unique_ptr<AudioEngine> engine = makeAudioEngine();
    std::int64_t rendered = 0;
    engine->attachSourceNode(48000, 2, [&](bool&, const TimeStamp&, std::uint32_t frames, BufferList& list) {
        EXPECT_EQ(list.numberBuffers, 2u);
        rendered += frames;
        return status::ok;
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
    system->setDefaultOutputDevice(0);
    EXPECT_THROW(engine->start(), EngineError);
}

} // namespace
} // namespace tolvo::hal
