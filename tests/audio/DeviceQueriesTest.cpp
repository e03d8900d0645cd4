/*
 * Checks the wording of audio errors and the lookups that ask the installed audio system about
 * devices, processes and playback. The lookups take no system as an argument, so a fixture
 * installs a simulated one before a test and removes it afterwards. Tests change that machine or
 * make one of its operations fail, then compare the answers. The output device lookups turn a
 * failure into an empty result or a default name, while the process lookup throws.
 */
#include "audio/AudioTapError.h"
#include "audio/DeviceQueries.h"
#include "audio/graph/AudioGraph.h"
#include "VirtualAudioSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

namespace tolvo {
namespace {


class DeviceQueriesTest : public ::testing::Test {
protected:
    void SetUp() override { graph::install(system); }
    void TearDown() override { graph::install(nullptr); }
    // GoogleTest builds a new fixture object for each test, so devices, taps and planted failures
    // don't carry over.
    std::shared_ptr<VirtualAudioSystem> system = std::make_shared<VirtualAudioSystem>();
};

// The technical text is the operation followed by the raw status, so on Linux EIO gives 5 and
// ENODEV gives 19. A refused permission has fixed texts without a status.
TEST(AudioTapErrorTest, Texts) {
    EXPECT_STREQ(AudioTapError::osStatus("AudioDeviceStart", EIO).what(), "AudioDeviceStart failed (OSStatus 5)");
    EXPECT_EQ(AudioTapError::osStatus("No default output device", ENODEV).errorDescription(),
              "No default output device failed (OSStatus 19)");
    EXPECT_EQ(AudioTapError::permissionDenied().errorDescription(), "System audio recording permission not granted");
    EXPECT_TRUE(AudioTapError::permissionDenied().isPermissionDenied());
    EXPECT_EQ(AudioTapError::permissionDenied().userDescription(), "Needs access to the sound server");
}

// The user's words say what failed and what the errno means, and name no platform call and no code.
TEST(AudioTapErrorTest, UserTextsSayWhatFailedAndWhy) {
    // -EPERM stands beside the positive codes: its sign makes no difference to the errno text. An
    // operation without its own phrase, such as SomethingElse, gets the general one about the
    // audio path.
    const struct {
        const char* operation;
        int status;
        const char* expected;
    } cases[] = {
        {"AudioHardwareCreateProcessTap", EACCES,
         "Couldn't take over the other apps' sound: the sound server refused (Permission denied)"},
        {"AudioHardwareCreateAggregateDevice", -EPERM,
         "Couldn't set up the path to the output device: the sound server refused (Operation not permitted)"},
        {"No default output device", ENODEV,
         "Couldn't read the default output device: the output device is missing (No such device)"},
        {"AudioDeviceStart", EHOSTDOWN, "Couldn't start the audio processing: the sound server can't be reached (Host is down)"},
        {"AudioDeviceCreateIOProcIDWithBlock", ENOMEM,
         "Couldn't set up the audio processing: the sound server failed (Cannot allocate memory)"},
        {"TranslatePIDToProcessObject", ESRCH,
         "Couldn't find TOLVO among the sound server's clients: the sound server failed (No such process)"},
        {"SomethingElse", EIO, "Couldn't start the audio path: the sound server failed (Input/output error)"},
    };
    for (const auto& c : cases) {
        const std::string text = AudioTapError::osStatus(c.operation, c.status).userDescription();
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(text.find_first_of("0123456789"), std::string::npos) << text;
    }
}

TEST_F(DeviceQueriesTest, OutputDeviceQueriesMapFailuresToTheirDefaults) {
    EXPECT_FALSE(OutputDevice::defaultDeviceID()) << "no default device is none, not 0";
    const graph::NodeId speakers = system->addOutputDevice("speakers-uid", "Speakers", 44100);
    system->setDefaultOutputDevice(speakers);
    EXPECT_EQ(OutputDevice::defaultDeviceID(), speakers);
    EXPECT_EQ(sinkName(speakers), "speakers-uid");
    EXPECT_EQ(OutputDevice::name(speakers), "Speakers");
    EXPECT_EQ(OutputDevice::nominalSampleRate(speakers), 44100.0);

    // Id 0 names no device, so the name falls back to a word fit for display, while the sink name
    // and the rate come back empty.
    EXPECT_EQ(OutputDevice::name(0), "Unknown");
    EXPECT_FALSE(sinkName(0));
    EXPECT_FALSE(OutputDevice::nominalSampleRate(0));
    // The speakers are still the default here; the empty answer comes from the failed read alone.
    system->fail(VirtualAudioSystem::Operation::defaultSink, -1);
    EXPECT_FALSE(OutputDevice::defaultDeviceID());
}

TEST_F(DeviceQueriesTest, TheClientOfAProcessIsAsReadAndAFailedReadThrows) {
    EXPECT_EQ(clientOfProcess(getpid()), system->ownProcess());
    // An unknown pid reads as client 0 without an error, which keeps a process that has no client
    // apart from a read that failed.
    EXPECT_EQ(clientOfProcess(999999), 0u);
    system->fail(VirtualAudioSystem::Operation::clientOfProcess, EIO);
    try {
        clientOfProcess(getpid());
        FAIL() << "no error";
    } catch (const AudioTapError& error) {
        EXPECT_EQ(error, AudioTapError::osStatus("TranslatePIDToProcessObject", EIO));
    }
}

TEST_F(DeviceQueriesTest, ATapSourcePlayingIsAnotherProcessThatNoTapLeavesOut) {
    system->setPlaying(system->ownProcess(), true);
    EXPECT_FALSE(AudioActivity::isAnyTapSourcePlaying()) << "only this process plays";

    const graph::NodeId other = system->addProcess(4242, "org.example.player");
    system->setPlaying(other, true);
    EXPECT_TRUE(AudioActivity::isAnyTapSourcePlaying()) << "with no tap, any other process";
    system->setPlaying(other, false);
    EXPECT_FALSE(AudioActivity::isAnyTapSourcePlaying());

    system->setPlaying(other, true);
    // This tap takes every process except our own client and the named application, so the player
    // that counted before is no longer a source.
    const graph::Result<graph::CaptureSinkId> tap = system->createCaptureSink(
        {graph::CaptureSelection::Kind::allExcept, {system->ownProcess()}, {"org.example.player"}});
    ASSERT_TRUE(tap);
    EXPECT_FALSE(AudioActivity::isAnyTapSourcePlaying()) << "the only player is left alone";
    // Process 4343 is added without an application name, so neither exclusion matches it.
    system->setPlaying(system->addProcess(4343), true);
    EXPECT_TRUE(AudioActivity::isAnyTapSourcePlaying());

    EXPECT_TRUE(system->destroyCaptureSink(*tap));
}

} // namespace
} // namespace tolvo
