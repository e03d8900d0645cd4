#include "audio/SystemEQProcessor.h"

#include "AllocationCounter.h"
#include "EqualizerResponse.h"
#include "ProcessorFixture.h"
#include "audio/AudioTapError.h"
#include "audio/DeviceQueries.h"
#include "diagnostics/DiagnosticRecorder.h"
#include "diagnostics/EQLog.h"
#include "dsp/BiquadEQ.h"
#include "dsp/FadeRamp.h"
#include "dsp/SpectrumAnalyzer.h"
#include "dsp/StreamStats.h"

#include "FileContents.h"
#include "TraceRecorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace tolvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Op = VirtualAudioSystem::Operation;

class SystemEQProcessorTest : public ProcessorFixture {
protected:
    std::unique_ptr<SystemEQProcessor> make() {
        auto processor = std::make_unique<SystemEQProcessor>(5, recordingSleeper());
        processor->onConfigurationChange = [this] { ++rebuilds; };
        return processor;
    }

    // What the equalizer and the fade make of the tap's input, computed offline in the same blocks.
    std::vector<float> offline(const std::vector<EQBand>& bands, double gainDB, std::size_t frames) {
        std::vector<float> samples(frames * 2);
        VirtualAudioSystem::tone(1000, 0.25F)(0, 48000, static_cast<std::uint32_t>(frames), samples.data());
        BiquadEQ eq(5, 2);
        eq.reset();
        eq.update(bands, gainDB, 48000);
        FadeRamp fade;
        fade.fadeIn(7200);
        for (std::size_t at = 0; at < frames; at += kCycle) {
            const auto n = static_cast<std::int64_t>(std::min<std::size_t>(kCycle, frames - at));
            eq.processInterleaved(samples.data() + 2 * at, n, 2);
            fade.apply(samples.data() + 2 * at, n, 2);
        }
        return samples;
    }
};

std::vector<float> wavSamples(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples((bytes.size() - 44) / 4);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 4);
    return samples;
}

TEST_F(SystemEQProcessorTest, ATonePlaysEqualizedOnTheSpeakersAndReachesRecorderAndAnalyzer) {
    constexpr std::size_t frames = 100 * kCycle; // beyond the 7200-frame fade-in
    system->recordSpeakers(speakers, frames);
    auto processor = make();
    processor->start(boostedBands(), 2.0);
    EXPECT_EQ(processor->sampleRate(), 48000.0);
    EXPECT_EQ(processor->outputDeviceName(), "Speakers");

    const graph::NodeId aggregate = system->equalizerNodeNamed("TOLVO Output");
    ASSERT_NE(aggregate, 0u);
    const graph::EqualizerNodeSpec nodeRequest = *system->equalizerNodeSpec(aggregate);
    EXPECT_EQ(nodeRequest.sink, "speakers");
    EXPECT_EQ(nodeRequest.source, system->captureSinks().front());
    ASSERT_EQ(system->captureSinkCount(), 1u);

    advanceCycles(100);
    const std::vector<float> played = system->speakerSamples(speakers);
    ASSERT_EQ(played.size(), frames * 2);
    const std::vector<float> expected = offline(boostedBands(), 2.0, frames);
    for (std::size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], expected[i]) << "sample " << i;
    EXPECT_EQ(played[0], 0.0F) << "the fade-in starts at gain 0";

    EXPECT_EQ(processor->stats().snapshot().frames, static_cast<std::int64_t>(frames));

    // The recorder holds the capture as it came in and the output as it left.
    const auto event = processor->recorder().markEvent("test", scratch / "events", "");
    ASSERT_TRUE(event);
    const std::vector<float> raw = wavSamples(event->raw);
    const std::vector<float> processed = wavSamples(event->processed);
    std::vector<float> input(frames * 2);
    VirtualAudioSystem::tone(1000, 0.25F)(0, 48000, frames, input.data());
    EXPECT_EQ(raw, input);
    EXPECT_EQ(processed, played);

    // The analyzer sees the output after the fade: the 1 kHz tone lands in the band of bins 15-22.
    std::vector<float> levels;
    for (int i = 0; i < 10; ++i) levels = processor->spectrum().levels();
    EXPECT_EQ(std::max_element(levels.begin(), levels.end()) - levels.begin(), 7);

    processor->stop();
    expectNothingLeft("after stop");
}

// $TMPDIR shared with other users (mode 1777, as /tmp), with links, someone else's files and pipes
// planted under every name we use there: nothing is written through them, nothing blocks, the audio
// runs, and the recordings go to the cache folder all the same.
TEST_F(SystemEQProcessorTest, ASharedTemporaryFolderFullOfTrapsNeitherRedirectsNorBlocksAnything) {
    const fs::path shared = scratch / "shared";
    const fs::path victim = scratch / "victim";
    fs::create_directories(victim);
    std::ofstream(victim / "file") << "keep";
    const fs::path ours = shared / ("tolvo-" + std::to_string(getuid()));
    const auto fifo = [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); };
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"our folder's name is a link",
         [&] {
             fs::create_directory_symlink(victim, ours);
             fs::create_symlink(victim / "file", shared / "tolvo-diagnostic.log");
             fs::create_directory_symlink(victim, shared / "tolvo-diagnostics");
         }},
        {"our folder's name is a pipe",
         [&] {
             fifo(ours);
             fifo(shared / "tolvo-diagnostic.log");
             fifo(shared / "tolvo-diagnostics");
         }},
        {"traps inside our folder",
         [&] {
             fs::create_directory(ours);
             fifo(ours / "tolvo-diagnostic.log");
             fs::create_directory_symlink(victim, ours / "tolvo-diagnostics");
         }},
        {"someone else's folder and files",
         [&] {
             fs::create_directory(ours);
             fs::permissions(ours, fs::perms::all);
             std::ofstream(shared / "tolvo-diagnostic.log") << "theirs";
             for (const fs::path& theirs : {ours, shared / "tolvo-diagnostic.log"})
                 ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
         }},
        {"a clean shared folder", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name).starts_with("someone") && geteuid() != 0) continue;
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        setenv("TMPDIR", shared.c_str(), 1);
        scratch.exportAs("XDG_CACHE_HOME", "cache");
        c.plant();

        constexpr std::size_t frames = 100 * kCycle;
        system->recordSpeakers(speakers, frames);
        auto processor = make();
        processor->start(boostedBands(), 0);
        processor->startMainLoopWork();
        advanceCycles(100);
        loop.advance(60s); // one recording
        processor->recorder().flushPendingWork();
        processor->stop();
        // The stop's own trace lines reach the log file on the log queue: let them land before
        // the folder is checked and removed.
        EQLog::flush();

        EXPECT_EQ(system->speakerSamples(speakers), offline(boostedBands(), 0, frames)) << "the audio ran";
        EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
        EXPECT_EQ(readFile(victim / "file"), "keep");
        const fs::path recordings = scratch / "cache" / "tolvo" / "diagnostics";
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(recordings)) && !fs::is_empty(recordings));
        fs::remove_all(shared);
        fs::remove_all(recordings);
    }
}

TEST_F(SystemEQProcessorTest, StopFadesOutDuringItsWaitThenTearsDown) {
    system->recordSpeakers(speakers, 48000);
    SystemEQProcessor processor(5, [this](std::chrono::nanoseconds wait) {
        sleeps.push_back(wait);
        system->advance(wait); // the device keeps playing while the main thread waits
    });
    processor.start(boostedBands(), 0);
    advanceCycles(40);
    const std::size_t before = system->speakerSamples(speakers).size();
    processor.stop();
    ASSERT_EQ(sleeps, std::vector<std::chrono::nanoseconds>{150ms});
    const std::vector<float> played = system->speakerSamples(speakers);
    ASSERT_GT(played.size(), before + 2 * 5760);
    EXPECT_NE(played[before], 0.0F);
    EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(before + 2 * 5760), played.end(),
                            [](float s) { return s == 0.0F; }))
        << "after 120 ms of fade-out only silence";
    expectNothingLeft("after stop");

    processor.stop();
    EXPECT_EQ(sleeps.size(), 1u) << "a second stop neither fades nor waits";
}

// The stop in two parts: the fade-out begun on the main thread, the teardown on another once the
// fade has played; the teardown then has nothing to wait for.
TEST_F(SystemEQProcessorTest, AFadeOutBeforeTheStopLeavesTheStopNothingToWaitFor) {
    auto processor = make();
    EXPECT_EQ(processor->fadeOut(), 0ns) << "nothing plays yet";
    processor->start(boostedBands(), 0);
    processor->startMainLoopWork();
    EXPECT_GT(loop.timerCount(), 0u);
    EXPECT_EQ(processor->fadeOut(), 150ms);
    EXPECT_EQ(loop.timerCount(), 0u) << "the main loop's work outlived the fade-out";
    EXPECT_EQ(system->subscriberCount(), 0u);
    EXPECT_EQ(processor->fadeOut(), 0ns) << "the fade has begun already";
    std::thread([&] { processor->stop(); }).join();
    EXPECT_TRUE(sleeps.empty());
    expectNothingLeft("after stop");
}

// The cycles only note their layout; the line is written by whoever looks next on the control
// side (the signal monitor each second), or by the stop when nobody looked, and only once.
TEST_F(SystemEQProcessorTest, TheFirstCyclesLayoutIsTracedOnceFromTheControlSide) {
    const std::string expected = "IOProc layout — in 2 buf / 1 ch / 2048 B, out 2 buf / 1 ch / 2048 B";
    for (const bool monitorLooks : {true, false}) {
        SCOPED_TRACE(monitorLooks ? "the monitor looks" : "only the stop");
        TraceRecorder traces;
        const auto layoutLines = [&] {
            std::vector<std::string> found;
            for (const std::string& line : traces.lines())
                if (line.find("IOProc layout") != std::string::npos) found.push_back(line);
            return found;
        };
        auto processor = make();
        processor->start(boostedBands(), 0);
        processor->traceAudioThreadReports();
        EXPECT_TRUE(layoutLines().empty()) << "no cycle has run yet";
        advanceCycles(3);
        EXPECT_TRUE(layoutLines().empty()) << "traced by the cycle itself";
        if (monitorLooks) {
            processor->traceAudioThreadReports();
            EXPECT_EQ(layoutLines(), std::vector<std::string>{expected});
            advanceCycles(3);
            processor->traceAudioThreadReports();
        }
        processor->stop();
        EXPECT_EQ(layoutLines(), std::vector<std::string>{expected});
    }
}

TEST_F(SystemEQProcessorTest, RunsOnARealTimeCycleThread) {
    system->recordSpeakers(speakers, 48000 * 5);
    SystemEQProcessor processor(5); // the real 0.15 s wait
    processor.start(boostedBands(), 0);
    system->startRealTime();
    std::this_thread::sleep_for(300ms);
    processor.stop();
    system->stopRealTime();
    const std::vector<float> played = system->speakerSamples(speakers);
    EXPECT_TRUE(std::any_of(played.begin(), played.end(), [](float s) { return s != 0.0F; }));
    expectNothingLeft("after stop");
}

TEST_F(SystemEQProcessorTest, StopOnANeverStartedInstanceDoesNothing) {
    auto processor = make();
    processor->stop();
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(SystemEQProcessorTest, EveryFailedStartGivesItsErrorAndLeavesNothingBehind) {
    struct Row {
        const char* what;
        std::function<void(VirtualAudioSystem&)> fault;
        AudioTapError expected;
    };
    const Row rows[] = {
        {"no default device", [](auto& s) { s.setDefaultOutputDevice(0); },
         AudioTapError::osStatus("No default output device", ENODEV)},
        {"default device unreadable", [](auto& s) { s.fail(VirtualAudioSystem::Operation::defaultSink, EIO); },
         AudioTapError::osStatus("No default output device", EIO)},
        {"the server refuses us", [](auto& s) { s.fail(VirtualAudioSystem::Operation::defaultSink, EACCES); },
         AudioTapError::permissionDenied()},
        {"no UID", [](auto& s) { s.fail(VirtualAudioSystem::Operation::sink, EIO); },
         AudioTapError::osStatus("No default output device", ENODEV)},
        {"translation", [](auto& s) { s.fail(VirtualAudioSystem::Operation::clientOfProcess, -20); },
         AudioTapError::osStatus("TranslatePIDToProcessObject", -20)},
        {"tap refused", [](auto& s) { s.fail(Op::createCaptureSink, EACCES); },
         AudioTapError::permissionDenied()},
        {"tap status 1", [](auto& s) { s.fail(Op::createCaptureSink, 1); }, AudioTapError::permissionDenied()},
        {"tap failure", [](auto& s) { s.fail(Op::createCaptureSink, EIO); },
         AudioTapError::osStatus("AudioHardwareCreateProcessTap", EIO)},
        {"node", [](auto& s) { s.fail(Op::createEqualizerNode, ENOMEM); },
         AudioTapError::osStatus("AudioHardwareCreateAggregateDevice", ENOMEM)},
        {"process callback", [](auto& s) { s.fail(Op::setProcess, EINVAL); },
         AudioTapError::osStatus("AudioDeviceCreateIOProcIDWithBlock", EINVAL)},
        {"node start", [](auto& s) { s.fail(Op::start, ENODEV); },
         AudioTapError::osStatus("AudioDeviceStart", ENODEV)},
    };
    for (const Row& row : rows) {
        system->clearFailures();
        system->setDefaultOutputDevice(speakers);
        row.fault(*system);
        auto processor = make();
        try {
            processor->start(boostedBands(), 0);
            ADD_FAILURE() << row.what << ": started";
        } catch (const AudioTapError& error) {
            EXPECT_EQ(error, row.expected) << row.what << ": " << error.what();
        }
        expectNothingLeft(row.what); // before the instance is dropped
    }
}

TEST_F(SystemEQProcessorTest, ListenersRequestRebuildsOnlyUnderTheirConditions) {
    auto processor = make();
    processor->start(boostedBands(), 0);

    loop.advance(2s);
    system->setDefaultOutputDevice(headset);
    settle();
    EXPECT_EQ(rebuilds, 0) << "within the 3 s grace";
    system->setDefaultOutputDevice(speakers);
    loop.advance(2s);
    settle();
    EXPECT_EQ(rebuilds, 0) << "back on the started device";
    system->setDefaultOutputDevice(headset);
    settle();
    EXPECT_EQ(rebuilds, 1) << "another device 4 s after the start";
    system->setDefaultOutputDevice(speakers);
    settle();

    for (const double rate : {48000.5, 47999.0, 0.0}) {
        system->setNominalSampleRate(speakers, rate);
        settle();
    }
    EXPECT_EQ(rebuilds, 1) << "1 Hz or less, and 0, are no change";
    system->setNominalSampleRate(speakers, 44100);
    settle();
    EXPECT_EQ(rebuilds, 2);

    processor->stop();
    EXPECT_EQ(system->subscriberCount(), 0u);
    system->setDefaultOutputDevice(headset);
    system->setNominalSampleRate(speakers, 96000);
    settle();
    EXPECT_EQ(rebuilds, 2) << "nothing fires after stop";
}

TEST_F(SystemEQProcessorTest, ADeviceChangeInsideTheGraceIsLookedAtAgainWhenItEnds) {
    auto processor = make();
    processor->start(boostedBands(), 0);
    loop.advance(1s);
    system->setDefaultOutputDevice(headset);
    settle();
    loop.advance(1900ms);
    EXPECT_EQ(rebuilds, 0) << "still within the grace";
    loop.advance(200ms);
    settle();
    EXPECT_EQ(rebuilds, 1) << "the headset is still the default when the grace ends";
    processor->stop();

    auto next = make();
    next->start(boostedBands(), 0); // on the headset
    loop.advance(1s);
    system->setDefaultOutputDevice(speakers);
    system->setDefaultOutputDevice(headset);
    settle();
    next->stop();
    loop.advance(3s);
    settle();
    EXPECT_EQ(rebuilds, 1) << "back on the started device, and a stopped instance looks no more";
}

// The owner hears of a new default device and moves the path there: the same capture sink and
// node play the next cycle on it, with the curve given for it from its first block, and its listeners
// watch that device from then on.
TEST_F(SystemEQProcessorTest, AMovedPathPlaysItsNextCycleOnTheNewDeviceWithTheCurveGivenForIt) {
    auto processor = make();
    int moves = 0;
    processor->onOutputDeviceChange = [&] { ++moves; };
    std::vector<EQBand> cut = EQConfig::defaultConfig().bands;
    cut[3].gain = -24; // 2 kHz: an octave above the tone
    processor->start(cut, 0);
    processor->startMainLoopWork();
    bool asked = false;
    EXPECT_FALSE(processor->moveToDefaultDevice([&] { asked = true; })) << "it plays there already";
    EXPECT_FALSE(asked);
    advanceCycles(20);    // past the fade-in
    loop.advance(3100ms); // and the grace after the start
    const std::vector<graph::CaptureSinkId> taps = system->captureSinks();
    const graph::EqualizerNodeId node = system->equalizerNodeNamed("TOLVO Output");
    system->recordSpeakers(speakers, kCycle);
    advanceCycles(1);
    float curvePeak = 0;
    for (const float sample : system->speakerSamples(speakers)) curvePeak = std::max(curvePeak, std::fabs(sample));
    ASSERT_LT(curvePeak, 0.2F) << "the curve leaves the tone as it is";

    system->setDefaultOutputDevice(headset);
    settle();
    EXPECT_EQ(moves, 1);
    EXPECT_EQ(rebuilds, 0);
    system->recordSpeakers(speakers, kCycle);
    system->recordSpeakers(headset, kCycle);
    EXPECT_TRUE(processor->moveToDefaultDevice([&] { processor->update(EQConfig::defaultConfig().bands, 0); }));
    advanceCycles(1);
    EXPECT_TRUE(system->speakerSamples(speakers).empty());
    const std::vector<float> first = system->speakerSamples(headset);
    ASSERT_EQ(first.size(), 2u * kCycle);
    EXPECT_NEAR(*std::max_element(first.begin(), first.end()), 0.25F, 0.002F) << "the flat curve, at once";
    EXPECT_EQ(processor->outputDeviceName(), "Headset");
    EXPECT_EQ(system->captureSinks(), taps);
    EXPECT_EQ(system->equalizerNodeNamed("TOLVO Output"), node);
    EXPECT_EQ(system->equalizerNodeSpec(node)->sink, "headset");
    EXPECT_EQ(OutputDevice::pathsOffDefault(), 0u);
    EXPECT_TRUE(sleeps.empty()) << "a move waits for no fade";

    system->setNominalSampleRate(headset, 44100); // the rate listener sits on the headset now
    settle();
    EXPECT_EQ(rebuilds, 1);
    system->setDefaultOutputDevice(speakers); // and no grace follows a move
    settle();
    EXPECT_EQ(moves, 2);

    system->fail(Op::moveEqualizerNode, EIO);
    try {
        processor->moveToDefaultDevice();
        ADD_FAILURE() << "a refused move succeeded";
    } catch (const AudioTapError& error) {
        EXPECT_EQ(error, AudioTapError::osStatus("move the equalizer node", EIO));
    }
    EXPECT_EQ(processor->outputDeviceName(), "Headset") << "it plays on where it did";
    processor->stop();
    expectNothingLeft("after stop");
}

TEST_F(SystemEQProcessorTest, TheEqualizerFollowsTheRateOfTheDevicesCycles) {
    auto processor = make();
    int followed = 0;
    processor->onSampleRateChange = [&] { ++followed; };
    processor->start(boostedBands(), 0);
    processor->startMainLoopWork();
    advanceCycles(4);
    loop.advance(40ms);
    EXPECT_EQ(followed, 0) << "the cycles run at the rate it started with";

    system->setNominalSampleRate(speakers, 44100); // its cycles restart at the new rate
    advanceCycles(4);
    system->drainListenerQueues();
    loop.advance(40ms);
    EXPECT_EQ(processor->sampleRate(), 44100.0);
    EXPECT_EQ(followed, 1);
    system->setNominalSampleRate(speakers, 44100.5);
    advanceCycles(4);
    system->drainListenerQueues();
    loop.advance(300ms);
    EXPECT_EQ(followed, 1) << "half a hertz is no new rate";

    processor->stop();
    EXPECT_EQ(loop.timerCount(), 0u);
}

TEST_F(SystemEQProcessorTest, BufferFrameRequestFromTheEnvironment) {
    const struct {
        const char* value;
        std::uint32_t frames;
    } cases[] = {{"256", 256}, {"+128", 128}, {"abc", 512}, {"-5", 512}, {"", 512}, {"4294967296", 512}};
    for (const auto& c : cases) {
        setenv("TOLVO_IOBUF", c.value, 1);
        auto processor = make();
        processor->start(boostedBands(), 0);
        EXPECT_EQ(system->nodeCycleFrames(system->equalizerNodeNamed("TOLVO Output")), c.frames)
            << "'" << c.value << "'";
        processor->stop();
    }
}

TEST_F(SystemEQProcessorTest, TestModeTapsOnlyTheNamedApplication) {
    setenv("TOLVO_TAP_ONLY_BUNDLE_ID", "org.example.player", 1);
    auto processor = make();
    processor->start(boostedBands(), 0);
    ASSERT_EQ(system->captureSinks().size(), 1u);
    const graph::CaptureSelection tap = *system->captureSelection(system->captureSinks().front());
    EXPECT_EQ(tap.kind, graph::CaptureSelection::Kind::only);
    EXPECT_EQ(tap.clients, std::vector<graph::ClientId>{player});
    processor->stop();

    setenv("TOLVO_TAP_ONLY_BUNDLE_ID", "org.example.absent", 1);
    processor = make();
    processor->start(boostedBands(), 0);
    const graph::CaptureSelection global = *system->captureSelection(system->captureSinks().front());
    EXPECT_EQ(global.kind, graph::CaptureSelection::Kind::allExcept);
    EXPECT_EQ(global.clients, std::vector<graph::ClientId>{system->ownProcess()});
    EXPECT_EQ(global.description, "TOLVO System Tap");
}

TEST_F(SystemEQProcessorTest, OneSecondOfSilenceClosesTheGateAndSoundReopensIt) {
    system->recordSpeakers(speakers, 200 * kCycle);
    system->setPlaying(player, false);
    auto processor = make();
    processor->start(boostedBands(), 0);
    advanceCycles(94); // 94 x 512 >= 48000: closed
    system->setPlaying(player, true);
    advanceCycles(20);
    const std::vector<float> played = system->speakerSamples(speakers);
    ASSERT_EQ(played.size(), 2u * 114 * kCycle);
    EXPECT_TRUE(std::all_of(played.begin(), played.begin() + 2 * 94 * kCycle, [](float s) { return s == 0.0F; }));
    // The first sound reopens the gate in its own cycle.
    const auto resumed = played.begin() + 2 * 94 * kCycle;
    EXPECT_TRUE(std::any_of(resumed, resumed + 2 * kCycle, [](float s) { return s != 0.0F; }));
    EXPECT_EQ(processor->stats().snapshot().frames, static_cast<std::int64_t>(114 * kCycle));
}

// The path runs before the streams reach it: the fade-in of a rebuild and the glide from flat of a
// start that takes over the sound both begin with the first sound, not on the silence before it.
TEST_F(SystemEQProcessorTest, TheFadeAndTheGlideOfAStartBeginWithTheFirstSound) {
    for (const bool fadeIn : {true, false}) {
        SCOPED_TRACE(fadeIn ? "fade-in" : "glide from flat");
        system->recordSpeakers(speakers, 20 * kCycle);
        system->setPlaying(player, false);
        auto processor = make();
        processor->start(boostedBands(), 0, fadeIn);
        advanceCycles(10); // longer than the glide, most of the fade
        system->setPlaying(player, true);
        advanceCycles(1);
        const std::vector<float> played = system->speakerSamples(speakers);
        ASSERT_EQ(played.size(), 2u * 11 * kCycle);
        std::vector<float> tone(2 * kCycle);
        VirtualAudioSystem::tone(1000, 0.25F)(10 * kCycle, 48000, kCycle, tone.data());
        const auto first = played.begin() + 2 * 10 * kCycle;
        for (std::size_t f = 0; f < 8; ++f) {
            const float expected = fadeIn ? 0.0F : tone[2 * f];
            EXPECT_NEAR(first[2 * f], expected, 0.003F) << "frame " << f << " of the first sound";
        }
        processor->stop();
    }
}

TEST_F(SystemEQProcessorTest, TheIOCallbackAllocatesNothingFromItsFirstCycleOn) {
    system->recordSpeakers(speakers, 48000 * 2);
    auto processor = make();
    // With a correction in front of the bands, as a headphone profile puts it there.
    processor->setCorrection(CorrectionProfile{"Phones", -4, {{CorrectionFilter::Type::lowShelfQ, true, 105, 5, 0.7},
                                                              {CorrectionFilter::Type::peaking, true, 3000, -3, 2}}, true});
    processor->start(boostedBands(), 0);
    std::size_t allocations = 0;
    {
        ScopedAllocationCheck check;
        advanceCycles(150);
        allocations = check.allocations();
    }
    // The glide to a new curve and the flat one, and the bands settling.
    for (const std::vector<EQBand>& bands : {bandsWithGains({0, 0, -9, 0, 0}), bandsWithGains({0, 0, 0, 0, 0})}) {
        processor->update(bands, 3);
        ScopedAllocationCheck check;
        advanceCycles(40);
        allocations += check.allocations();
    }
    EXPECT_EQ(allocations, 0u);
}

} // namespace
} // namespace tolvo::test
