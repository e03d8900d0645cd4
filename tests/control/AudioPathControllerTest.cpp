#include "control/AudioPathController.h"
#include "control/EQModel.h"

#include "control/CorrectionFile.h"
#include "dsp/ParametricEQText.h"

#include "audio/DeviceQueries.h"
#include "audio/graph/AudioGraph.h"
#include "VirtualAudioSystem.h"
#include "control/EQSettings.h"
#include "control/ExcludedApps.h"
#include "control/SettingsStore.h"
#include "control/SleepWakeMonitor.h"
#include "diagnostics/EQLog.h"
#include "dsp/EQPresets.h"
#include "runtime/SerialQueue.h"

#include "CoreApplication.h"
#include "DeterministicMainLoop.h"
#include "Equalizer.h"
#include "FileContents.h"
#include "ScratchDirectory.h"
#include "TraceRecorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvo;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

using tolvo::test::readFile;

namespace {

std::string tagOf(const EQStatus::Status& status) {
    static const char* const names[] = {"capturing", "failed", "off", "starting", "idle", "permissionDenied"};
    return names[status.index()];
}

Strings repeated(std::string first, const std::string& then, std::size_t count) {
    Strings all{std::move(first)};
    all.insert(all.end(), count, then);
    return all;
}

std::vector<double> storedGains() {
    std::vector<double> gains;
    for (const QJsonValue& gain : SettingsStore::value(EQSettings::Key::bandGains).toArray())
        gains.push_back(gain.toDouble());
    return gains;
}

// A profile file written into `folder`, as downloaded.
fs::path writeProfile(const fs::path& folder, const std::string& name, const std::string& text) {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The coordinator's steps, run only when the test pumps them.
class ManualExecutor {
public:
    void post(std::function<void()> step) {
        std::lock_guard guard(lock_);
        steps_.push_back(std::move(step));
    }
    int runAll() {
        int ran = 0;
        for (;;) {
            std::function<void()> step;
            {
                std::lock_guard guard(lock_);
                if (steps_.empty()) return ran;
                step = std::move(steps_.front());
                steps_.pop_front();
            }
            step();
            ++ran;
        }
    }

private:
    std::mutex lock_;
    std::deque<std::function<void()>> steps_;
};

// A simulated machine (speakers at 48 kHz, headphones, another process playing a tone), a
// deterministic main loop that also drives the coordinator's back-off, a hand-pumped coordinator,
// a fresh shared controller, its own configuration and temporary folders, and the trace lines.
class AudioPathControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::ensureCoreApplication(); }

    void SetUp() override {
        scratch.exportAs("XDG_CONFIG_HOME", "config");
        scratch.exportAs("TMPDIR");
        unsetenv("TOLVO_IOBUF");
        unsetenv("TOLVO_TAP_ONLY_BUNDLE_ID");
        graph::install(system);
        speakers = system->addOutputDevice("speakers", "Speakers", 48000);
        headphones = system->addOutputDevice("headphones", "Headphones", 44100);
        system->setDefaultOutputDevice(speakers);
        player = system->addProcess(4242, "org.example.player");
        system->setSignal(player, VirtualAudioSystem::tone(500, 0.25F));
        system->setPlaying(player, true);
    }

    void TearDown() override {
        equalizer.reset();
        settle();
        graph::install(nullptr);
        SettingsStore::flush(); // before the folder goes
    }

    // A fresh controller from the settings stored so far, its status changes recorded. A stopping
    // path's fade-out plays at once, or when the test lets it (holdFades).
    test::Equalizer& makeController() {
        equalizer.reset();
        equalizer = std::make_unique<test::Equalizer>(AudioPathController::Dependencies{
            [this](std::function<void()> step) { executor.post(std::move(step)); }, {},
            [this](std::chrono::nanoseconds) { ++processorSleeps; },
            [this](std::uint64_t nanoseconds, std::function<void()> faded) {
                fadeWaits.push_back(std::chrono::nanoseconds{nanoseconds});
                if (holdFades)
                    heldFades.push_back(std::move(faded));
                else
                    faded();
            }});
        AudioPathController& path = equalizer->path;
        QObject::connect(&path, &AudioPathController::statusChanged, &path,
                         [this, &path] { statuses.push_back(tagOf(path.status())); });
        return *equalizer;
    }

    // Runs coordinator steps, listener work and main-loop tasks until nothing is left.
    void settle() {
        for (;;) {
            system->drainListenerQueues();
            if (executor.runAll() + loop.runPending() == 0) return;
        }
    }

    // Moves the machine and the main loop on together, a second at a time (one monitor poll).
    void runSeconds(int seconds) {
        for (int second = 0; second < seconds; ++second) {
            system->advance(1s);
            loop.advance(1s);
            settle();
        }
    }

    void turnOn(test::Equalizer& controller) {
        controller.path.setRunning(true);
        settle();
        ASSERT_TRUE(controller.path.isRunning());
    }

    Strings tracesContaining(const std::string& part) {
        Strings found;
        for (const auto& line : traces.lines())
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    Strings statisticsLines() {
        Strings found;
        for (const auto& line : traces.lines())
            if (line.rfind("frames ", 0) == 0) found.push_back(line);
        return found;
    }

    // The largest sample the speakers (or `device`) played within the last `frames` frames.
    float recentSpeakerPeak(std::size_t frames, graph::NodeId device = 0) {
        const std::vector<float> samples = system->speakerSamples(device ? device : speakers);
        const std::size_t count = std::min(samples.size(), frames * 2);
        float peak = 0;
        for (std::size_t i = samples.size() - count; i < samples.size(); ++i) peak = std::max(peak, std::fabs(samples[i]));
        return peak;
    }

    void silencePlayer() { system->setSignal(player, {}); }
    // On a layer whose capture can wedge, the player plays on and the capture hears nothing.
    void wedgeTheCapture() {
        system->setCaptureCanGoSilentWhileSourcesPlay(true);
        silencePlayer();
    }

    // Turned on with a deep cut at the player's tone (Mid, 500 Hz) and `outputGain`: quiet speakers.
    test::Equalizer& turnOnWithACut(double outputGain) {
        test::Equalizer& controller = makeController();
        EQConfig cut = controller.model.config();
        cut.bands[2].gain = -24;
        cut.outputGain = outputGain;
        controller.model.setConfig(cut);
        turnOn(controller);
        return controller;
    }

    test::ScratchDirectory scratch{"controller"};
    DeterministicMainLoop loop;
    SleepWakeMonitor sleepWake{QDBusConnection::systemBus()};
    ManualExecutor executor;
    int processorSleeps = 0; // a thread blocked for a fade-out
    std::vector<std::chrono::nanoseconds> fadeWaits;
    bool holdFades = false;
    std::vector<std::function<void()>> heldFades;
    std::shared_ptr<VirtualAudioSystem> system = std::make_shared<VirtualAudioSystem>();
    graph::NodeId speakers = 0;
    graph::NodeId headphones = 0;
    graph::NodeId player = 0;
    Strings statuses;
    test::TraceRecorder traces;
    std::unique_ptr<test::Equalizer> equalizer; // the one made last
};

// ---- turning on and off ----

TEST_F(AudioPathControllerTest, TurningOnStaysStartingUntilTheFirstPollAndTurningOffEndsOff) {
    test::Equalizer& controller = makeController();
    EXPECT_EQ(tagOf(controller.path.status()), "off");
    EXPECT_EQ(controller.path.spectrum(), std::vector<float>(16, 0.0f));

    controller.path.setRunning(true);
    EXPECT_THAT(tracesContaining("setRunning"), ElementsAre("setRunning(true) called"));
    settle();
    EXPECT_TRUE(controller.path.isRunning());
    EXPECT_THAT(statuses, ElementsAre("starting")); // `running` leaves the status alone
    EXPECT_EQ(controller.path.diagnostics(), "Speakers · 48 kHz");
    EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));
    EXPECT_EQ(tracesContaining("setRunning task").size(), 2u);

    runSeconds(1);
    ASSERT_EQ(tagOf(controller.path.status()), "capturing");
    const auto capturing = std::get<EQStatus::Capturing>(controller.path.status());
    EXPECT_NEAR(capturing.peak, 0.25, 0.01);
    EXPECT_EQ(capturing.glitches, 0);
    const Strings lines = statisticsLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(frames 4\d{4}/s · peak 0\.2\d{3} · late 0/\d+ · )"
                                                      R"(maxGap \d+\.\dms · work \d+\.\d\dms)")))
        << lines[0];

    controller.path.setRunning(false);
    settle();
    EXPECT_FALSE(controller.path.isRunning());
    EXPECT_THAT(statuses, ElementsAre("starting", "capturing", "off"));
    EXPECT_FALSE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));
    EXPECT_EQ(system->captureSinkCount(), 0u);
    EXPECT_EQ(system->equalizerNodeCount(), 0u);
    EXPECT_EQ(loop.timerCount(), 0u); // the monitor stopped with the processor

    runSeconds(2);
    EXPECT_EQ(statisticsLines().size(), 1u);
}

// The fade-out plays on a timer, with the device still running; the path goes once it has played.
// Turning off hands the sound back without a hole: the path glides to a flat curve (on a main-loop
// timer) and keeps playing it while the streams go back, the tap goes before the path that
// played it, and the teardown's two waits are the executor's, never the main loop's.
TEST_F(AudioPathControllerTest, TurningOffGlidesToFlatOnATimerThenHandsTheStreamsBackAndTearsDown) {
    holdFades = true;
    test::Equalizer& controller = turnOnWithACut(0);
    runSeconds(1);
    system->recordSpeakers(speakers, 48000);
    controller.path.setRunning(false);
    settle();
    EXPECT_FALSE(controller.path.isRunning());
    ASSERT_EQ(fadeWaits, std::vector<std::chrono::nanoseconds>{80ms});
    EXPECT_EQ(system->captureSinkCount(), 1u) << "torn down before the glide played";
    EXPECT_EQ(tagOf(controller.path.status()), "capturing");

    system->advance(150ms);
    EXPECT_NEAR(recentSpeakerPeak(2400), 0.25F, 0.02F) << "the flat curve plays, not silence";
    for (auto& faded : std::exchange(heldFades, {})) faded();
    settle();
    EXPECT_EQ(system->captureSinkCount(), 0u);
    EXPECT_EQ(system->equalizerNodeCount(), 0u);
    EXPECT_EQ(tagOf(controller.path.status()), "off");
    EXPECT_EQ(processorSleeps, 2) << "the hand-back's and the tap's waits";
}

// As in the app: the coordinator's steps, and so the path's building and teardown, on a thread of
// their own, through starts, a rebuild for a new device and stops.
TEST_F(AudioPathControllerTest, OnARebuildAndOffWithTheCoordinatorOnAThreadOfItsOwn) {
    SerialQueue lifecycleThread("test.lifecycle");
    equalizer = std::make_unique<test::Equalizer>(AudioPathController::Dependencies{
        [&](std::function<void()> step) { lifecycleThread.async(std::move(step)); }, {}, {},
        [](std::uint64_t, std::function<void()> faded) { faded(); }});
    test::Equalizer& controller = *equalizer;
    const auto pumpUntil = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 10'000 && !done(); ++i) {
            system->drainListenerQueues();
            loop.runPending();
            std::this_thread::sleep_for(1ms);
        }
        return done();
    };
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        system->setDefaultOutputDevice(speakers);
        controller.path.setRunning(true);
        ASSERT_TRUE(pumpUntil([&] { return controller.path.isRunning(); }));
        loop.advance(4s); // past the processor's settling time after a start
        system->setDefaultOutputDevice(headphones);
        ASSERT_TRUE(pumpUntil([&] { return controller.path.isRunning() && controller.path.diagnostics() == "Headphones · 44 kHz"; }));
        EXPECT_EQ(system->captureSinkCount(), 1u);
        controller.path.setRunning(false);
        ASSERT_TRUE(pumpUntil([&] { return tagOf(controller.path.status()) == "off"; }));
        EXPECT_EQ(system->captureSinkCount(), 0u);
        EXPECT_EQ(system->equalizerNodeCount(), 0u);
    }
    equalizer.reset();
}

// At quit the path is stopped outright, wherever the coordinator left it.
TEST_F(AudioPathControllerTest, StoppingAtQuitLeavesNothingOfAPathBeingStartedOrFadingOut) {
    for (const bool fading : {false, true}) {
        SCOPED_TRACE(fading ? "fading out" : "started, not yet taken");
        holdFades = fading;
        test::Equalizer& controller = makeController();
        if (fading) {
            turnOn(controller);
            controller.path.setRunning(false);
            settle();
            ASSERT_EQ(heldFades.size(), 1u);
        } else {
            controller.path.setRunning(true);
            loop.runPending();
            executor.runAll();
            loop.runPending();
            executor.runAll(); // the start ran; taking it is queued on the main loop
        }
        ASSERT_EQ(system->captureSinkCount(), 1u);
        controller.path.stopProcessor();
        EXPECT_EQ(system->captureSinkCount(), 0u);
        EXPECT_EQ(system->equalizerNodeCount(), 0u);
        EXPECT_EQ(system->processingNodeCount(), 0u);
        heldFades.clear();
    }
}

// A slider moved while the start builds the path reaches the path it built.
TEST_F(AudioPathControllerTest, AChangeMadeWhileTheStartBuildsReachesTheStartedPath) {
    test::Equalizer& controller = makeController();
    controller.path.setRunning(true);
    loop.runPending();
    executor.runAll();
    loop.runPending(); // the start has taken the configuration and waits on the executor
    EQConfig cut = controller.model.config();
    cut.bands[2].gain = -24; // Mid, 500 Hz: the tone
    cut.outputGain = -6;
    controller.model.setConfig(cut);
    settle();
    ASSERT_TRUE(controller.path.isRunning());
    system->recordSpeakers(speakers, 48000);
    runSeconds(1);
    EXPECT_LT(recentSpeakerPeak(4800), 0.05F) << "the started path plays the configuration it was built with";
}

TEST_F(AudioPathControllerTest, RestoresTheStoredOnOffStateWithoutWritingIt) {
    for (const bool wasEnabled : {false, true}) {
        SCOPED_TRACE(wasEnabled);
        SettingsStore::setBool(EQSettings::Key::eqEnabled, wasEnabled);
        test::Equalizer& controller = makeController();
        controller.path.restorePreviousState();
        settle();
        EXPECT_EQ(controller.path.isRunning(), wasEnabled);
        EXPECT_EQ(tagOf(controller.path.status()), wasEnabled ? "starting" : "off");
        EXPECT_EQ(SettingsStore::boolValue(EQSettings::Key::eqEnabled), wasEnabled);
        EXPECT_EQ(tracesContaining("restorePreviousState called, wasEnabled=" + EQLog::describe(wasEnabled)).size(),
                  1u);
        EXPECT_EQ(tracesContaining("restore task").size(), wasEnabled ? 2u : 0u);
    }
}

// ---- failed starts ----

TEST_F(AudioPathControllerTest, SingleDeviceStartRefusedForPermissionEndsInPermissionDenied) {
    system->fail(VirtualAudioSystem::Operation::createCaptureSink, EACCES);
    test::Equalizer& controller = makeController();
    controller.path.setRunning(true);
    settle();
    EXPECT_FALSE(controller.path.isRunning());
    EXPECT_THAT(statuses, ElementsAre("starting", "permissionDenied"));
    EXPECT_EQ(tracesContaining("start failed: ").size(), 1u);
    EXPECT_EQ(system->captureSinkCount(), 0u);
    EXPECT_EQ(loop.timerCount(), 0u);

    // The flag belongs to that failure: the next one shows its own text.
    system->clearFailures();
    system->fail(VirtualAudioSystem::Operation::createEqualizerNode, EIO);
    controller.path.setRunning(true);
    settle();
    ASSERT_EQ(tagOf(controller.path.status()), "failed");
    EXPECT_EQ(std::get<EQStatus::Failed>(controller.path.status()).message,
              "Couldn't set up the path to the output device: the sound server failed (Input/output error)");
}

TEST_F(AudioPathControllerTest, BufferedStartFailureShowsTheErrorsText) {
    SettingsStore::setBool(EQSettings::Key::bufferedMode, true);
    // A refused tap has no permission meaning on this path: it fails like any other error.
    const struct {
        int status;
        const char* words;
    } cases[] = {{EIO, "the sound server failed (Input/output error)"},
                 {EACCES, "the sound server refused (Permission denied)"}};
    for (const auto& [status, words] : cases) {
        system->clearFailures();
        system->fail(VirtualAudioSystem::Operation::createCaptureSink, status);
        test::Equalizer& controller = makeController();
        controller.path.setRunning(true);
        settle();
        EXPECT_FALSE(controller.path.isRunning());
        ASSERT_EQ(tagOf(controller.path.status()), "failed");
        // The trace keeps the error's own text; the status line says it in plain words.
        EXPECT_EQ(std::get<EQStatus::Failed>(controller.path.status()).message,
                  std::string("Couldn't take over the other apps' sound: ") + words);
        EXPECT_THAT(tracesContaining("start failed: "),
                    ::testing::Contains("start failed: AudioHardwareCreateProcessTap failed (OSStatus " +
                                        std::to_string(status) + ")"));
        EXPECT_EQ(system->captureSinkCount(), 0u);
        EXPECT_EQ(system->equalizerNodeCount(), 0u);
    }
}

TEST_F(AudioPathControllerTest, BufferedProcessorIsBuiltWithTheStoredLatencyOr125Milliseconds) {
    struct Case {
        std::optional<double> stored;
        const char* diagnostics;
    };
    for (const Case& c : {Case{std::nullopt, "Speakers · 125 ms buffer"}, Case{0.0, "Speakers · 125 ms buffer"},
                          Case{-20.0, "Speakers · 125 ms buffer"}, Case{60.7, "Speakers · 60 ms buffer"}}) {
        SettingsStore::setBool(EQSettings::Key::bufferedMode, true);
        if (c.stored)
            SettingsStore::setDouble(EQSettings::Key::bufferLatencyMs, *c.stored);
        else
            SettingsStore::setValue(EQSettings::Key::bufferLatencyMs, QJsonValue::Undefined);
        test::Equalizer& controller = makeController();
        turnOn(controller);
        EXPECT_EQ(controller.path.diagnostics(), c.diagnostics);
        controller.path.setRunning(false);
        settle();
    }
}

// A start that succeeded, then a recovery refused because the failure budget is spent: no error
// text is left, so the status says "Couldn't start". Sleep and wake arrive as logind signals.
TEST_F(AudioPathControllerTest, FailedWithoutAnErrorShowsCouldntStart) {
    test::Equalizer& controller = makeController();
    controller.path.observeWake(sleepWake);
    system->fail(VirtualAudioSystem::Operation::createEqualizerNode, EIO);
    controller.path.setRunning(true); // failure 1
    settle();
    sleepWake.prepareForSleep(false); // failures 2 and 3, then the budget is spent
    settle();
    runSeconds(3);
    ASSERT_EQ(tagOf(controller.path.status()), "failed");
    EXPECT_NE(std::get<EQStatus::Failed>(controller.path.status()).message, "Couldn't start");

    system->clearFailures();
    controller.path.setRunning(true); // succeeds, but the budget stays spent
    settle();
    ASSERT_TRUE(controller.path.isRunning());
    sleepWake.prepareForSleep(true);
    settle();
    sleepWake.prepareForSleep(false);
    settle();
    EXPECT_FALSE(controller.path.isRunning());
    EXPECT_EQ(controller.path.status(), EQStatus::Status{EQStatus::Failed{"Couldn't start"}});
}

// ---- sleep and wake ----

TEST_F(AudioPathControllerTest, SleepStopsAndWakeRecoversWithTheStatusFollowing) {
    test::Equalizer& controller = makeController();
    controller.path.observeWake(sleepWake);
    turnOn(controller);
    runSeconds(1);
    statuses.clear();

    sleepWake.prepareForSleep(true);
    settle();
    EXPECT_EQ(tracesContaining("willSleepNotification received").size(), 1u);
    EXPECT_FALSE(controller.path.isRunning());
    EXPECT_THAT(statuses, ElementsAre("off"));
    EXPECT_EQ(system->captureSinkCount(), 0u);
    EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));

    sleepWake.prepareForSleep(false);
    settle();
    EXPECT_EQ(tracesContaining("didWakeNotification received").size(), 1u);
    EXPECT_TRUE(controller.path.isRunning());
    EXPECT_THAT(statuses, ElementsAre("off", "starting", "starting"));
    runSeconds(1);
    EXPECT_EQ(tagOf(controller.path.status()), "capturing");
}

// ---- configuration and bypass ----

TEST_F(AudioPathControllerTest, SlidersWhileOffPersistAndComeBackAtTheNextLaunch) {
    test::Equalizer& controller = makeController();
    int configChanges = 0;
    QObject::connect(&controller.model, &EQModel::configChanged, [&configChanges] { ++configChanges; });
    EQConfig config = controller.model.config();
    config.bands[1].gain = -7.5;
    config.outputGain = 2;
    controller.model.setConfig(config);
    EXPECT_EQ(configChanges, 1);
    EXPECT_EQ(controller.model.config(), config);
    EXPECT_THAT(storedGains(), ElementsAre(0, -7.5, 0, 0, 0));
    EXPECT_EQ(SettingsStore::doubleValue(EQSettings::Key::outputGain), 2);
    EXPECT_EQ(system->captureSinkCount(), 0u);

    EXPECT_EQ(makeController().model.config(), config);
}

TEST_F(AudioPathControllerTest, VocalThenResetPersistsBothGainLists) {
    test::Equalizer& controller = makeController();
    const auto vocal = std::find_if(EQPresets::all().begin(), EQPresets::all().end(),
                                    [](const EQPreset& preset) { return preset.name == "Vocal"; });
    ASSERT_NE(vocal, EQPresets::all().end());
    SettingsStore::setDouble(EQSettings::Key::outputGain, 3);

    controller.model.apply(*vocal);
    EXPECT_THAT(storedGains(), ElementsAre(-2, -1, 3, 4, 1));
    EXPECT_EQ(SettingsStore::doubleValue(EQSettings::Key::outputGain), 0);
    controller.model.reset();
    EXPECT_THAT(storedGains(), ElementsAre(0, 0, 0, 0, 0));
    EXPECT_EQ(SettingsStore::doubleValue(EQSettings::Key::outputGain), 0);
    EXPECT_EQ(controller.model.config().gains(), std::vector<double>(5, 0.0));
}

// A deep cut at the tone's frequency and a lower output gain make the speakers quiet; bypass
// feeds a flat curve at 0 dB, so the tone comes back at its own level. Nothing is persisted.
TEST_F(AudioPathControllerTest, BypassSendsAFlatCurveToTheRunningProcessorAndPersistsNothing) {
    test::Equalizer& controller = turnOnWithACut(-6);
    const EQConfig cut = controller.model.config();
    system->recordSpeakers(speakers, 48000 * 4);
    runSeconds(1);
    const float cutPeak = recentSpeakerPeak(4800);
    EXPECT_LT(cutPeak, 0.05F);

    const fs::path settings = *SettingsStore::filePath();
    SettingsStore::flush();
    const std::string before = readFile(settings);
    controller.model.setBypassed(true);
    EXPECT_TRUE(controller.model.isBypassed());
    runSeconds(1);
    EXPECT_NEAR(recentSpeakerPeak(4800), 0.25F, 0.02F);

    controller.model.setBypassed(false);
    runSeconds(1);
    EXPECT_NEAR(recentSpeakerPeak(4800), cutPeak, 0.01F);
    SettingsStore::flush();
    EXPECT_EQ(readFile(settings), before);
    EXPECT_EQ(controller.model.config(), cut);
}

// ---- applications left alone ----

TEST_F(AudioPathControllerTest, AnExcludedApplicationIsLeftOutOfTheTapBuiltAndOfTheLiveOneAtOnce) {
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "single device");
        SettingsStore::setBool(EQSettings::Key::bufferedMode, buffered);
        SettingsStore::setValue(ExcludedApps::key, QJsonArray{"org.example.player"});
        test::Equalizer& controller = makeController();
        EXPECT_EQ(controller.model.excludedApps(), Strings{"org.example.player"});
        turnOn(controller);
        ASSERT_EQ(system->captureSinks().size(), 1u);
        const graph::NodeId tap = system->captureSinks().front();
        EXPECT_EQ(system->captureSelection(tap)->applications, Strings{"org.example.player"});
        system->recordSpeakers(speakers, 48000 * 4);
        runSeconds(1);
        EXPECT_LT(recentSpeakerPeak(4800), 0.001F) << "the tap took the excluded player";

        EXPECT_TRUE(controller.model.setExcluded(" org.example.player ", false));
        EXPECT_TRUE(system->captureSelection(tap)->applications.empty()) << "not applied to the live tap";
        EXPECT_EQ(system->captureSinks(), std::vector<graph::NodeId>{tap}) << "the path was rebuilt for it";
        runSeconds(1);
        EXPECT_NEAR(recentSpeakerPeak(4800), 0.25F, 0.02F);
        EXPECT_EQ(ExcludedApps::load(), Strings{});

        EXPECT_FALSE(controller.model.setExcluded("\t", true));
        EXPECT_TRUE(controller.model.excludedApps().empty());
        controller.path.setRunning(false);
        settle();
    }
}

TEST_F(AudioPathControllerTest, AnExcludedApplicationPlayingAloneIsNoWedgedTap) {
    SettingsStore::setValue(ExcludedApps::key, QJsonArray{"org.example.player"});
    test::Equalizer& controller = makeController();
    turnOn(controller);
    runSeconds(30);
    EXPECT_TRUE(tracesContaining("restarting").empty());
    EXPECT_TRUE(controller.path.isRunning());
}

// A/B and the sound agree through a rebuild (the new path plays A/B from its start), and turning
// off ends A/B: the next on is equalized and shows no A/B.
TEST_F(AudioPathControllerTest, ABHoldsThroughARebuildAndEndsWhenTheEqualizerIsTurnedOff) {
    test::Equalizer& controller = turnOnWithACut(-6);
    system->recordSpeakers(speakers, 48000 * 4);
    runSeconds(4); // past the processor's settling time after a start
    const float cutPeak = recentSpeakerPeak(4800);
    ASSERT_LT(cutPeak, 0.05F);

    controller.model.setBypassed(true);
    system->setDefaultOutputDevice(headphones);
    settle();
    system->recordSpeakers(headphones, 48000 * 4);
    runSeconds(1);
    EXPECT_NEAR(recentSpeakerPeak(4800, headphones), 0.25F, 0.02F) << "the rebuilt path plays A/B's flat curve";
    EXPECT_TRUE(controller.model.isBypassed());

    int bypassChanges = 0;
    QObject::connect(&controller.model, &EQModel::isBypassedChanged, [&bypassChanges] { ++bypassChanges; });
    controller.path.setRunning(false);
    settle();
    EXPECT_FALSE(controller.model.isBypassed());
    EXPECT_EQ(bypassChanges, 1);
    system->setDefaultOutputDevice(speakers);
    turnOn(controller);
    runSeconds(1);
    EXPECT_NEAR(recentSpeakerPeak(4800), cutPeak, 0.01F) << "equalized again after off and on";
}

// Turning on takes the sound over at its own level and glides to the curve: no drop to silence.
// A rebuild, whose streams were held silent, comes up from silence.
TEST_F(AudioPathControllerTest, TurningOnTakesTheSoundOverAtItsLevelAndARebuildFadesIn) {
    const auto peakOf = [](const std::vector<float>& samples, std::size_t from, std::size_t frames) {
        float peak = 0;
        for (std::size_t i = 2 * from; i < std::min(samples.size(), 2 * (from + frames)); ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        return peak;
    };
    system->recordSpeakers(speakers, 48000);
    test::Equalizer& controller = turnOnWithACut(-6);
    runSeconds(4); // past the processor's settling time after a start
    const std::vector<float> played = system->speakerSamples(speakers);
    EXPECT_GT(peakOf(played, 0, 240), 0.2F) << "the first 5 ms are not the stream at its level";
    EXPECT_LT(peakOf(played, 9600, 4800), 0.05F) << "not on the curve after 200 ms";

    // A device change rebuilds the path where the output cannot move.
    system->fail(VirtualAudioSystem::Operation::moveEqualizerNode, EIO);
    system->setDefaultOutputDevice(headphones);
    system->recordSpeakers(headphones, 48000);
    settle();
    runSeconds(1);
    ASSERT_TRUE(controller.path.isRunning());
    EXPECT_LT(peakOf(system->speakerSamples(headphones), 0, 240), 0.01F) << "a rebuild does not fade in";
}

// ---- spectrum ----

TEST_F(AudioPathControllerTest, SpectrumFollowsTheProcessorWhileShownAndClearsWhenHidden) {
    test::Equalizer& controller = makeController();
    controller.path.startSpectrum();
    loop.advance(100ms);
    EXPECT_EQ(controller.path.spectrum(), std::vector<float>(16, 0.0f)); // nothing runs yet
    EXPECT_EQ(loop.timerCount(), 0u) << "a timer wakes with nothing to show";

    turnOn(controller);
    int changes = 0;
    QObject::connect(&controller.path, &AudioPathController::spectrumChanged, [&changes] { ++changes; });
    system->advance(100ms);
    loop.advance(100ms);
    EXPECT_EQ(changes, 3); // 30 a second
    ASSERT_EQ(controller.path.spectrum().size(), 16u);
    EXPECT_GT(*std::max_element(controller.path.spectrum().begin(), controller.path.spectrum().end()), 0.0F);

    const std::size_t timersWhileShown = loop.timerCount();
    controller.path.stopSpectrum();
    EXPECT_EQ(controller.path.spectrum(), std::vector<float>(16, 0.0f));
    EXPECT_EQ(loop.timerCount(), timersWhileShown - 1) << "the spectrum timer outlived the panel";
    changes = 0;
    loop.advance(100ms);
    EXPECT_EQ(changes, 0);
    controller.path.startSpectrum();
    system->advance(100ms);
    loop.advance(100ms);
    EXPECT_EQ(changes, 3);

    // Turned off with the panel open: the timer goes with the path.
    controller.path.setRunning(false);
    settle();
    EXPECT_EQ(loop.timerCount(), 0u);
}

// ---- the monitor ----

TEST_F(AudioPathControllerTest, IdleEverySecondWhileNothingPlays) {
    system->setPlaying(player, false);
    test::Equalizer& controller = makeController();
    turnOn(controller);
    runSeconds(12);
    EXPECT_EQ(statuses, repeated("starting", "idle", 12));
    EXPECT_THAT(tracesContaining("restarting"), IsEmpty());
    EXPECT_THAT(tracesContaining("refreshed in place"), IsEmpty());
    EXPECT_EQ(statisticsLines().size(), 12u);
    EXPECT_TRUE(controller.path.isRunning());
}

// The grace-period rule reads silence as a missing permission only where the hardware layer
// delivers silence for it; a server that refuses the tap has already failed the start.
TEST_F(AudioPathControllerTest, PermissionGraceRuleOnlyWhereCapturePermissionFailsSilently) {
    for (const bool failsSilently : {false, true}) {
        SCOPED_TRACE(failsSilently);
        system->setCapturePermissionFailsSilently(failsSilently);
        system->setPlaying(player, false);
        statuses.clear();
        test::Equalizer& controller = makeController();
        turnOn(controller);
        runSeconds(8);
        EXPECT_EQ(statuses, repeated("starting", "idle", 8));
        runSeconds(1); // the first poll more than 8 s after the start
        const Strings message = tracesContaining("no signal within grace period — permission likely not granted");
        if (failsSilently) {
            EXPECT_EQ(message.size(), 1u);
            EXPECT_FALSE(controller.path.isRunning());
            EXPECT_EQ(tagOf(controller.path.status()), "permissionDenied");
            EXPECT_EQ(statuses.back(), "permissionDenied");
            EXPECT_EQ(system->captureSinkCount(), 0u);
            EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled)); // the next launch tries again
        } else {
            EXPECT_THAT(message, IsEmpty());
            EXPECT_TRUE(controller.path.isRunning());
            EXPECT_EQ(tagOf(controller.path.status()), "idle");
        }
    }
}

TEST_F(AudioPathControllerTest, SingleDeviceSilentTapWhileAnotherPlaysIsRestartedAfterTwoSeconds) {
    wedgeTheCapture();
    test::Equalizer& controller = makeController();
    turnOn(controller);
    const auto firstTap = system->captureSinks();
    runSeconds(1);
    EXPECT_EQ(tagOf(controller.path.status()), "idle");
    EXPECT_THAT(tracesContaining("restarting"), IsEmpty());

    statuses.clear();
    runSeconds(1);
    EXPECT_THAT(tracesContaining("restarting"), ElementsAre("tap still silent after 2s — restarting"));
    EXPECT_TRUE(controller.path.isRunning());
    EXPECT_NE(system->captureSinks(), firstTap); // a new processor
    EXPECT_THAT(statuses, ElementsAre("starting")); // no idle for the restarting poll
    EXPECT_EQ(statisticsLines().size(), 1u);
}

TEST_F(AudioPathControllerTest, BufferedSilentTapIsRefreshedAtTwoSecondsAndRestartedAtFive) {
    for (const bool refreshWorks : {true, false}) {
        SCOPED_TRACE(refreshWorks);
        SettingsStore::setBool(EQSettings::Key::bufferedMode, true);
        wedgeTheCapture();
        system->clearFailures();
        if (!refreshWorks) system->fail(VirtualAudioSystem::Operation::select, EIO);
        traces.clear();
        test::Equalizer& controller = makeController();
        turnOn(controller);
        statuses.clear();
        const auto firstTap = system->captureSinks();

        runSeconds(2);
        EXPECT_EQ(tracesContaining("refreshed in place").size(), refreshWorks ? 1u : 0u);
        EXPECT_EQ(statuses, refreshWorks ? Strings({"idle"}) : Strings({"idle", "idle"}));
        runSeconds(2);
        EXPECT_THAT(tracesContaining("restarting"), IsEmpty());
        runSeconds(1);
        EXPECT_THAT(tracesContaining("restarting"), ElementsAre("tap still silent after 5s — restarting"));
        EXPECT_NE(system->captureSinks(), firstTap);
        EXPECT_EQ(tracesContaining("refreshed in place").size(), refreshWorks ? 1u : 0u);
        const Strings lines = statisticsLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_search(lines.back(), std::regex(R"(ms · buffered \d+ · underruns \d+$)")))
            << lines.back();
        controller.path.setRunning(false);
        settle();
    }
}

TEST_F(AudioPathControllerTest, FourthRestartRequestWithin20SecondsOfThreeSilentOnesTurnsTheEqualizerOff) {
    wedgeTheCapture();
    test::Equalizer& controller = makeController();
    turnOn(controller);
    runSeconds(6); // restart requests at 2, 4 and 6 s
    EXPECT_EQ(tracesContaining("— restarting").size(), 3u);
    EXPECT_TRUE(controller.path.isRunning());

    runSeconds(2);
    EXPECT_THAT(tracesContaining("too many restarts"),
                ElementsAre("too many restarts (3) in 20s — giving up, turning off"));
    EXPECT_FALSE(controller.path.isRunning());
    EXPECT_EQ(tagOf(controller.path.status()), "off");
    EXPECT_FALSE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));
    EXPECT_EQ(system->captureSinkCount(), 0u);
}

TEST_F(AudioPathControllerTest, ASecondWithSignalEmptiesTheRestartHistory) {
    wedgeTheCapture();
    test::Equalizer& controller = makeController();
    turnOn(controller);
    runSeconds(6); // three restart requests
    system->setSignal(player, VirtualAudioSystem::tone(500, 0.25F));
    runSeconds(1);
    EXPECT_EQ(tagOf(controller.path.status()), "capturing");

    silencePlayer();
    runSeconds(6); // idle at 1 s, then three more requests at 2, 4 and 6 s
    EXPECT_EQ(tracesContaining("— restarting").size(), 6u);
    EXPECT_THAT(tracesContaining("too many restarts"), IsEmpty());
    EXPECT_TRUE(controller.path.isRunning());
    runSeconds(2);
    EXPECT_EQ(tracesContaining("too many restarts").size(), 1u);
}

// A new default output takes the sound as it plays: the same capture sink and node, no fade, no wait,
// the next block already on the new device at the curve's level.
TEST_F(AudioPathControllerTest, AnOutputDeviceChangeMovesThePathWithoutRebuildingIt) {
    system->recordSpeakers(speakers, 48000 * 5);
    test::Equalizer& controller = turnOnWithACut(0);
    runSeconds(4); // past the processor's settling time after a start
    const std::vector<graph::CaptureSinkId> taps = system->captureSinks();
    const graph::EqualizerNodeId node = system->equalizerNodeNamed("TOLVO Output");
    const int sleepsBefore = processorSleeps;
    const std::size_t fadesBefore = fadeWaits.size();
    const float onSpeakers = recentSpeakerPeak(4800);
    system->recordSpeakers(headphones, 44100);
    system->setDefaultOutputDevice(headphones);
    settle();
    runSeconds(1);

    EXPECT_TRUE(controller.path.isRunning());
    EXPECT_EQ(controller.path.diagnostics(), "Headphones · 44 kHz");
    EXPECT_EQ(system->captureSinks(), taps);
    EXPECT_EQ(system->equalizerNodeNamed("TOLVO Output"), node);
    EXPECT_EQ(processorSleeps, sleepsBefore);
    EXPECT_EQ(fadeWaits.size(), fadesBefore);
    EXPECT_THAT(tracesContaining("rebuilding"), IsEmpty());
    EXPECT_EQ(OutputDevice::pathsOffDefault(), 0u) << "the monitor would rebuild a path the move left behind";
    const std::vector<float> played = system->speakerSamples(headphones);
    ASSERT_EQ(played.size(), 2u * 44100);
    float firstPeak = 0;
    for (std::size_t i = 0; i < 2 * 256; ++i) firstPeak = std::max(firstPeak, std::fabs(played[i]));
    EXPECT_GT(firstPeak, 0.8F * onSpeakers) << "the first block on the headphones fades in";
    EXPECT_NEAR(recentSpeakerPeak(4410, headphones), onSpeakers, 0.1F * onSpeakers) << "not on the curve there";
}

// Where the output cannot move, the path is rebuilt on the new device; a rebuild whose start fails
// leaves no tap, the kept one included.
TEST_F(AudioPathControllerTest, AnOutputThatCannotMoveIsRebuiltOnTheNewDevice) {
    test::Equalizer& controller = makeController();
    turnOn(controller);
    runSeconds(4);
    system->fail(VirtualAudioSystem::Operation::moveEqualizerNode, EIO);
    system->setDefaultOutputDevice(headphones);
    settle();
    EXPECT_TRUE(controller.path.isRunning());
    EXPECT_EQ(controller.path.diagnostics(), "Headphones · 44 kHz");
    EXPECT_EQ(tracesContaining("output not moved").size(), 1u);
    // The old tap is kept only until the new one exists.
    EXPECT_EQ(system->captureSinkCount(), 1u);

    runSeconds(4);
    system->fail(VirtualAudioSystem::Operation::createEqualizerNode, EIO);
    system->setDefaultOutputDevice(speakers);
    settle();
    EXPECT_FALSE(controller.path.isRunning());
    EXPECT_EQ(system->captureSinkCount(), 0u);
}

} // namespace

namespace {

// A rebuild that lands while the server is away fails; it is tried again with the wake's back-off
// and budget, and ends running, or failed with its status.
TEST_F(AudioPathControllerTest, ARebuildThatFailsIsRetriedWithBackOffAndEndsRunningOrFailedWithItsStatus) {
    for (const bool serverReturns : {true, false}) {
        SCOPED_TRACE(serverReturns);
        system->clearFailures();
        system->setDefaultOutputDevice(speakers);
        test::Equalizer& controller = makeController();
        turnOn(controller);
        runSeconds(4);
        // A server that is away moves nothing either: the path is rebuilt, and its start fails.
        system->fail(VirtualAudioSystem::Operation::moveEqualizerNode, EHOSTDOWN);
        system->fail(VirtualAudioSystem::Operation::createCaptureSink, EHOSTDOWN);
        system->setDefaultOutputDevice(headphones);
        settle();
        EXPECT_FALSE(controller.path.isRunning());
        EXPECT_EQ(tagOf(controller.path.status()), "starting");
        if (serverReturns) system->clearFailures();
        runSeconds(7);
        if (serverReturns) {
            EXPECT_TRUE(controller.path.isRunning());
            EXPECT_EQ(controller.path.diagnostics(), "Headphones · 44 kHz");
        } else {
            EXPECT_FALSE(controller.path.isRunning());
            EXPECT_EQ(controller.path.status(), EQStatus::Status(EQStatus::Failed{
                                               "Couldn't take over the other apps' sound: the sound server can't be reached (Host is down)"}));
        }
        EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));
        controller.path.setRunning(false);
        settle();
    }
}

// A sound server that goes away, or one without a default output device, is waited for however long
// and however often it is away: no failure is counted, the status says what is missing, the
// equalizer stays on for the bus and the settings, and the default device coming back starts it.
TEST_F(AudioPathControllerTest, AServerThatIsAwayIsWaitedForAndItsReturnAlwaysStartsAgain) {
    struct Case {
        const char* name;
        bool serverGone; // else it is there without a default output device
        const char* status;
    };
    const Case cases[] = {
        {"server gone", true, "TOLVO needs PipeWire \u2014 no sound server runs in this session"},
        {"no default device", false, "Waiting for an output device \u2014 PipeWire offers none (is WirePlumber running?)"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::Equalizer& controller = makeController();
        turnOn(controller);
        runSeconds(4);
        for (int absence = 0; absence < 5; ++absence) {
            if (testCase.serverGone) system->fail(VirtualAudioSystem::Operation::defaultSink, EHOSTDOWN);
            system->setDefaultOutputDevice(graph::kNone);
            runSeconds(20);
            EXPECT_FALSE(controller.path.isRunning());
            EXPECT_TRUE(controller.path.isWaitingForSoundServer());
            EXPECT_EQ(controller.path.status(), EQStatus::Status(EQStatus::Failed{testCase.status}));
            EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));

            system->clearFailures();
            system->setDefaultOutputDevice(speakers);
            settle();
            EXPECT_TRUE(controller.path.isRunning()) << "absence " << absence;
            EXPECT_FALSE(controller.path.isWaitingForSoundServer());
            runSeconds(2);
        }
        EXPECT_THAT(tracesContaining("giving up"), IsEmpty());
        controller.path.setRunning(false);
        settle();
    }
}

// Diagnostic recording, on by default, keeps a chunk a minute in the cache folder; off, the stored
// ones are removed and nothing more is written; on again, the chunks come back. The choice persists.
TEST_F(AudioPathControllerTest, DiagnosticRecordingOffRemovesTheRecordingsAndWritesNoMore) {
    scratch.exportAs("XDG_CACHE_HOME", "cache");
    const std::filesystem::path folder = scratch / "cache" / "tolvo" / "diagnostics";
    const auto chunks = [&] {
        std::size_t count = 0;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            count += entry.path().string().ends_with("-context.txt");
        return count;
    };
    // The recorder writes on a queue of its own.
    const auto eventually = [&](std::size_t expected) {
        for (int i = 0; i < 500 && chunks() != expected; ++i) std::this_thread::sleep_for(10ms);
        return chunks();
    };
    test::Equalizer& controller = makeController();
    EXPECT_TRUE(controller.model.diagnosticRecording());
    turnOn(controller);
    runSeconds(61);
    EXPECT_EQ(eventually(1), 1u);

    controller.model.setDiagnosticRecording(false);
    EXPECT_EQ(chunks(), 0u) << "the stored recordings stay";
    EXPECT_FALSE(SettingsStore::value(EQSettings::Key::diagnosticRecording).toBool(true));
    runSeconds(121);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(chunks(), 0u) << "recorded while off";

    controller.model.setDiagnosticRecording(true);
    runSeconds(61);
    EXPECT_EQ(eventually(1), 1u);
    controller.path.setRunning(false);
    settle();
    EXPECT_TRUE(EQSettings::diagnosticRecording());
}

// A server whose return brings no news (its default device was there all along while reads of it
// failed) is found by the wait on its own, within a few seconds.
TEST_F(AudioPathControllerTest, AServerBackWithoutNewsIsFoundByTheWait) {
    test::Equalizer& controller = makeController();
    system->fail(VirtualAudioSystem::Operation::defaultSink, EHOSTDOWN);
    controller.path.setRunning(true);
    settle();
    ASSERT_TRUE(controller.path.isWaitingForSoundServer());
    runSeconds(10);
    system->clearFailures(); // tells no listener
    runSeconds(3);
    EXPECT_TRUE(controller.path.isRunning());
    EXPECT_FALSE(controller.path.isWaitingForSoundServer());
    controller.path.setRunning(false);
    settle();
}

// Off while waiting ends the wait: the server's return starts nothing.
TEST_F(AudioPathControllerTest, TurningOffWhileWaitingForTheServerEndsTheWait) {
    test::Equalizer& controller = makeController();
    system->fail(VirtualAudioSystem::Operation::defaultSink, EHOSTDOWN);
    controller.path.setRunning(true);
    settle();
    ASSERT_TRUE(controller.path.isWaitingForSoundServer());
    controller.path.setRunning(false);
    settle();
    EXPECT_FALSE(controller.path.isWaitingForSoundServer());
    EXPECT_EQ(controller.path.status(), EQStatus::Status(EQStatus::Off{}));
    system->clearFailures();
    system->setDefaultOutputDevice(headphones);
    settle();
    EXPECT_FALSE(controller.path.isRunning());
}

// Changes that arrive while a rebuild is under way are one more rebuild, and device changes never
// turn the equalizer off.
TEST_F(AudioPathControllerTest, ABurstOfDeviceChangesEndsOnTheLastDeviceWithTheEqualizerOn) {
    test::Equalizer& controller = makeController();
    turnOn(controller);
    runSeconds(4);
    for (int change = 0; change < 8; ++change) {
        system->setDefaultOutputDevice(change % 2 == 0 ? headphones : speakers);
        runSeconds(4);
    }
    system->setDefaultOutputDevice(headphones);
    runSeconds(4);
    EXPECT_TRUE(controller.path.isRunning());
    EXPECT_EQ(controller.path.diagnostics(), "Headphones · 44 kHz");
    EXPECT_THAT(tracesContaining("too many restarts"), IsEmpty());
    EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));
}

} // namespace

namespace {

// Turning off leaves no stream on no device: one the session manager left there goes to the default.
TEST_F(AudioPathControllerTest, AStreamLeftOnNoDeviceAfterTurningOffIsHandedToTheDefault) {
    test::Equalizer& controller = makeController();
    turnOn(controller);
    runSeconds(2);
    controller.path.setRunning(false);
    settle();
    system->setUnlinked(player, true);
    EXPECT_EQ(AudioActivity::strandedStreams(), 1u);
    runSeconds(1);
    EXPECT_THAT(tracesContaining("handing them to the default device"),
                ElementsAre("streams left on no device after the stop — handing them to the default device"));
    EXPECT_EQ(AudioActivity::strandedStreams(), 0u);
}

// ---- one configuration per output device ----

const EQPreset& presetNamed(const std::string& name) {
    const auto found = std::find_if(EQPresets::all().begin(), EQPresets::all().end(),
                                    [&](const EQPreset& preset) { return preset.name == name; });
    if (found == EQPresets::all().end()) throw std::runtime_error("no preset " + name);
    return *found;
}

std::vector<double> profileGains(const std::string& identity) {
    std::vector<double> gains;
    const QJsonObject profiles = SettingsStore::value(EQSettings::Key::deviceProfiles).toObject();
    for (const QJsonValue& gain : profiles.value(QString::fromStdString(identity)).toObject().value("bandGains").toArray())
        gains.push_back(gain.toDouble());
    return gains;
}

class PerDeviceEQTest : public AudioPathControllerTest {
protected:
    test::Equalizer& perDeviceController() {
        SettingsStore::setBool(EQSettings::Key::perDeviceEQ, true);
        return makeController();
    }
    void switchTo(graph::NodeId device) {
        runSeconds(4); // past the processor's settling time after a start
        system->setDefaultOutputDevice(device);
        settle();
    }
};

TEST_F(PerDeviceEQTest, EachDeviceGetsItsOwnCurveBackWhenItBecomesTheOutput) {
    test::Equalizer& controller = perDeviceController();
    turnOn(controller);
    controller.model.apply(presetNamed("Rock"));

    // A device never set up starts from the last stored configuration, which becomes its own.
    switchTo(headphones);
    ASSERT_EQ(controller.path.diagnostics(), "Headphones · 44 kHz");
    EXPECT_EQ(controller.model.config().gains(), presetNamed("Rock").gains);
    EXPECT_EQ(profileGains("headphones"), presetNamed("Rock").gains);
    controller.model.apply(presetNamed("Vocal"));

    int configChanges = 0;
    QObject::connect(&controller.model, &EQModel::configChanged, [&configChanges] { ++configChanges; });
    for (int round = 0; round < 2; ++round) {
        switchTo(speakers);
        EXPECT_EQ(controller.model.config().gains(), presetNamed("Rock").gains);
        EXPECT_EQ(controller.model.config().outputGain, -0.5);
        switchTo(headphones);
        EXPECT_EQ(controller.model.config().gains(), presetNamed("Vocal").gains);
        EXPECT_EQ(controller.model.config().outputGain, 0);
    }
    EXPECT_EQ(configChanges, 4);
    EXPECT_EQ(profileGains("speakers"), presetNamed("Rock").gains);
    EXPECT_EQ(profileGains("headphones"), presetNamed("Vocal").gains);

    // Reset is the current device's alone; a new launch starts with that device's curve.
    controller.model.reset();
    EXPECT_EQ(profileGains("headphones"), std::vector<double>(5, 0.0));
    EXPECT_EQ(profileGains("speakers"), presetNamed("Rock").gains);
    system->setDefaultOutputDevice(speakers);
    test::Equalizer& relaunched = makeController();
    turnOn(relaunched);
    EXPECT_EQ(relaunched.model.config().gains(), presetNamed("Rock").gains);
}

// An output's profile is made the first time it plays with per-device EQ on, with the curve it
// plays, so a curve set on another output later never reaches it.
TEST_F(PerDeviceEQTest, AnOutputKeepsTheCurveItFirstPlayedWith) {
    // Switched on while playing: the speakers keep the curve set before.
    test::Equalizer& controller = makeController();
    turnOn(controller);
    controller.model.apply(presetNamed("Electro"));
    controller.model.setPerDeviceEQ(true);
    switchTo(headphones);
    controller.model.apply(presetNamed("Vocal"));
    switchTo(speakers);
    EXPECT_EQ(controller.model.config().gains(), presetNamed("Electro").gains);
    EXPECT_EQ(profileGains("speakers"), presetNamed("Electro").gains);

    // Switched on while off: nothing plays, so no profile until the output does.
    controller.path.setRunning(false);
    settle();
    controller.model.setPerDeviceEQ(false);
    SettingsStore::setValue(EQSettings::Key::deviceProfiles, QJsonObject{});
    controller.model.setPerDeviceEQ(true);
    EXPECT_THAT(profileGains("speakers"), IsEmpty());
    turnOn(controller);
    EXPECT_EQ(profileGains("speakers"), presetNamed("Electro").gains);

    // Another route of the card is another output, and it too keeps what it first played.
    system->setActiveRoute(speakers, "analog-output-headphones");
    settle();
    EXPECT_EQ(profileGains("speakers#analog-output-headphones"), presetNamed("Electro").gains);
}

TEST_F(PerDeviceEQTest, ARouteOfTheSameCardIsAnotherOutput) {
    system->setActiveRoute(speakers, "analog-output-speaker");
    test::Equalizer& controller = perDeviceController();
    turnOn(controller);
    controller.model.apply(presetNamed("Rock"));
    system->setActiveRoute(speakers, "analog-output-headphones");
    settle();
    controller.model.apply(presetNamed("Electro"));
    EXPECT_THAT(tracesContaining("output route changed"), ::testing::SizeIs(1));

    system->setActiveRoute(speakers, "analog-output-speaker");
    settle();
    EXPECT_EQ(controller.model.config().gains(), presetNamed("Rock").gains);
    EXPECT_EQ(profileGains("speakers#analog-output-speaker"), presetNamed("Rock").gains);
    EXPECT_EQ(profileGains("speakers#analog-output-headphones"), presetNamed("Electro").gains);
    EXPECT_EQ(system->captureSinkCount(), 1u); // the path was not rebuilt
}

TEST_F(PerDeviceEQTest, TurningItOffKeepsTheCurveLastHeardAndOnAgainBringsTheDevicesBack) {
    test::Equalizer& controller = makeController();
    turnOn(controller);
    controller.model.apply(presetNamed("Vocal"));
    controller.model.setPerDeviceEQ(true);
    EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::perDeviceEQ));
    EXPECT_EQ(controller.model.config().gains(), presetNamed("Vocal").gains); // no profile yet: as it was
    controller.model.apply(presetNamed("Rock"));

    controller.model.setPerDeviceEQ(false);
    switchTo(headphones);
    EXPECT_EQ(controller.model.config().gains(), presetNamed("Rock").gains);
    controller.model.apply(presetNamed("Electro")); // one configuration for every device again
    EXPECT_THAT(storedGains(), ::testing::ElementsAreArray(presetNamed("Electro").gains));
    EXPECT_THAT(profileGains("headphones"), IsEmpty());

    switchTo(speakers);
    controller.model.setPerDeviceEQ(true);
    EXPECT_EQ(controller.model.config().gains(), presetNamed("Rock").gains);
}

// Stored profiles as a user's hand or an older file may leave them: each bad entry costs only
// itself, with one trace line, and the others keep working.
TEST_F(PerDeviceEQTest, UnusableStoredProfilesFallBackEntryByEntry) {
    struct Case {
        const char* name;
        QJsonValue speakersProfile;
        std::vector<double> expected;
        bool traced;
    };
    const QJsonObject headphonesProfile{{"bandGains", QJsonArray{1, 2, 3, 4, 5}}, {"outputGain", 1}, {"lastUsed", 1}};
    const std::vector<Case> cases = {
        {"four gains", QJsonObject{{"bandGains", QJsonArray{1, 2, 3, 4}}}, {-3, 0, 0, 0, 0}, true},
        {"a string inside", QJsonObject{{"bandGains", QJsonArray{1, "2", 3, 4, 5}}}, {-3, 0, 0, 0, 0}, true},
        {"not an object", QJsonValue(7), {-3, 0, 0, 0, 0}, true},
        {"out of range", QJsonObject{{"bandGains", QJsonArray{40, -30, 0, 0, 9}}, {"outputGain", 9}},
         {24, -24, 0, 0, 9}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        traces.clear();
        SettingsStore::setValue(EQSettings::Key::bandGains, QJsonArray{-3, 0, 0, 0, 0});
        SettingsStore::setValue(EQSettings::Key::deviceProfiles,
                                QJsonObject{{"speakers", c.speakersProfile}, {"headphones", headphonesProfile}});
        test::Equalizer& controller = perDeviceController();
        turnOn(controller);
        EXPECT_EQ(controller.model.config().gains(), c.expected);
        EXPECT_EQ(tracesContaining("device profile of speakers is unusable").size(), c.traced ? 1u : 0u);
        switchTo(headphones);
        EXPECT_EQ(controller.model.config().gains(), (std::vector<double>{1, 2, 3, 4, 5}));
        EXPECT_EQ(controller.model.config().outputGain, 1);
        controller.path.setRunning(false);
        settle();
        system->setDefaultOutputDevice(speakers);
    }

    SettingsStore::setValue(EQSettings::Key::deviceProfiles, QJsonArray{1, 2});
    traces.clear();
    test::Equalizer& controller = perDeviceController();
    turnOn(controller);
    EXPECT_EQ(tracesContaining("stored device profiles are not an object").size(), 1u);
    controller.model.apply(presetNamed("Rock")); // replaces what could not be read
    EXPECT_EQ(profileGains("speakers"), presetNamed("Rock").gains);
}

TEST_F(PerDeviceEQTest, KeepsTheMostRecentlyUsedProfilesOnly) {
    QJsonObject profiles;
    for (int device = 0; device < 40; ++device) {
        profiles[QString("dock-%1").arg(device)] =
            QJsonObject{{"bandGains", QJsonArray{device % 24, 0, 0, 0, 0}}, {"outputGain", 0}, {"lastUsed", device}};
    }
    SettingsStore::setValue(EQSettings::Key::deviceProfiles, profiles);
    test::Equalizer& controller = perDeviceController();
    turnOn(controller);
    controller.model.apply(presetNamed("Rock"));

    const QJsonObject kept = SettingsStore::value(EQSettings::Key::deviceProfiles).toObject();
    EXPECT_EQ(kept.size(), 32);
    EXPECT_TRUE(kept.contains("speakers"));
    EXPECT_FALSE(kept.contains("dock-8"));
    EXPECT_TRUE(kept.contains("dock-9"));
    EXPECT_TRUE(kept.contains("dock-39"));
}


// ---- headphone correction ----

// The player's 500 Hz tone at 0.25 under a correction cutting it by 12 dB (preamp -6, filter -6).
constexpr const char* kCutAt500 = "Preamp: -6 dB\nFilter 1: ON PK Fc 500 Hz Gain -6 dB Q 1.0\n";

TEST_F(AudioPathControllerTest, ACorrectionIsHeardStoredWithoutItsPathAndLeftOutByBypass) {
    test::Equalizer& controller = makeController();
    turnOn(controller);
    system->recordSpeakers(speakers, 48000 * 6);
    const fs::path file = writeProfile(scratch.path(), "AKG K701 ParametricEQ.txt", kCutAt500);
    EXPECT_EQ(controller.model.importCorrection(file), "AKG K701: 1 filter, preamp -6 dB");
    runSeconds(1);
    EXPECT_NEAR(recentSpeakerPeak(4800), 0.25F / 3.98F, 0.005F); // -12 dB

    controller.model.setBypassed(true);
    runSeconds(1);
    EXPECT_NEAR(recentSpeakerPeak(4800), 0.25F, 0.01F);
    controller.model.setBypassed(false);
    EXPECT_TRUE(controller.model.setCorrectionEnabled(false));
    runSeconds(1);
    EXPECT_NEAR(recentSpeakerPeak(4800), 0.25F, 0.01F);
    EXPECT_TRUE(controller.model.setCorrectionEnabled(true));
    runSeconds(1);
    EXPECT_NEAR(recentSpeakerPeak(4800), 0.25F / 3.98F, 0.005F);

    // The file may go: what is stored is the parsed profile, never where it came from.
    fs::remove(file);
    SettingsStore::flush();
    EXPECT_EQ(readFile(*SettingsStore::filePath()).find(scratch.path().string()), std::string::npos);
    const EQConfig before = controller.model.config();
    test::Equalizer& relaunched = makeController();
    ASSERT_TRUE(relaunched.model.config().correction);
    EXPECT_EQ(relaunched.model.config().correction, before.correction);
    relaunched.model.removeCorrection();
    EXPECT_FALSE(relaunched.model.config().correction);
    EXPECT_FALSE(relaunched.model.setCorrectionEnabled(true));
    EXPECT_FALSE(makeController().model.config().correction);
}

TEST_F(AudioPathControllerTest, ARefusedImportChangesNothing) {
    test::Equalizer& controller = makeController();
    controller.model.importCorrection(writeProfile(scratch.path(), "First.txt", kCutAt500));
    SettingsStore::flush();
    const std::string settings = readFile(*SettingsStore::filePath());
    const EQConfig before = controller.model.config();
    int changes = 0;
    QObject::connect(&controller.model, &EQModel::configChanged, [&changes] { ++changes; });

    fs::create_directory(scratch / "folder.txt");
    const struct {
        fs::path path;
        const char* reason;
    } cases[] = {
        {writeProfile(scratch.path(), "Graphic.txt", "GraphicEQ: 20 -1; 30 -2"), "import the ParametricEQ.txt"},
        {writeProfile(scratch.path(), "Bad.txt", "Preamp: -3 dB\nFilter 1: ON BP Fc 100 Hz Q 1"), "line 2"},
        {writeProfile(scratch.path(), "Big.txt", std::string(256 * 1024 + 1, '#')), "larger than 256 KiB"},
        {scratch / "folder.txt", "not a regular file"},
        {scratch / "missing.txt", "No such file"},
        {"/dev/zero", "not a regular file"},
    };
    for (const auto& c : cases) {
        try {
            controller.model.importCorrection(c.path);
            ADD_FAILURE() << c.path << " was imported";
        } catch (const ParametricEQText::Refused& refused) {
            EXPECT_THAT(refused.what(), ::testing::HasSubstr(c.reason)) << c.path;
        }
    }
    EXPECT_EQ(controller.model.config(), before);
    EXPECT_EQ(changes, 0);
    SettingsStore::flush();
    EXPECT_EQ(readFile(*SettingsStore::filePath()), settings);
}

// The exported chain, read back as a profile, sounds as the chain does.
TEST_F(AudioPathControllerTest, AnExportedChainReadsBackWithTheSameResponse) {
    test::Equalizer& controller = makeController();
    controller.model.importCorrection(writeProfile(scratch.path(), "Phones.txt",
                                             "Preamp: -4,5 dB\nFilter: ON LSC Fc 105 Hz Gain 4 dB Q 0.7\n"
                                             "Filter: OFF PK Fc 3000 Hz Gain 5 dB Q 2\nFilter: ON HS Fc 9000 Hz Gain -3 dB\n"));
    EQConfig config = controller.model.config();
    config.bands[0].gain = 6;
    config.bands[3].gain = -3;
    config.outputGain = -1.5;
    controller.model.setConfig(config);
    controller.model.exportChain(scratch / "chain.txt");

    const CorrectionProfile readBack = CorrectionFile::read(scratch / "chain.txt").profile;
    EXPECT_EQ(readBack.appliedFilterCount(), 4);
    for (const double rate : {44100.0, 96000.0}) {
        for (double f = 20; f <= 20000; f *= 1.25) {
            double heard = config.correction->responseDB(f, rate) + config.outputGain - 0.12 * 6;
            for (const EQBand& band : config.bands) {
                if (band.gain != 0)
                    heard += CorrectionProfile{"", 0, {{CorrectionFilter::Type::peaking, true, band.frequency, band.gain, 1.4}}}.responseDB(f, rate);
            }
            EXPECT_NEAR(readBack.responseDB(f, rate), heard, 1e-9) << f << " Hz";
        }
    }
    EXPECT_THROW(controller.model.exportChain(scratch / "no-folder" / "chain.txt"), std::runtime_error);
}

TEST_F(AudioPathControllerTest, AStoredCorrectionThatDoesNotParseIsDroppedWithOneTraceLine) {
    QJsonObject bad = EQSettings::correctionValue({"Phones", -3, {{CorrectionFilter::Type::peaking, true, 1000, -3, 1}}}).toObject();
    QJsonArray filters = bad["filters"].toArray();
    QJsonObject filter = filters[0].toObject();
    filter["fc"] = 5; // below 10 Hz
    filters[0] = filter;
    bad["filters"] = filters;
    SettingsStore::setValue(EQSettings::Key::bandGains, QJsonArray{-3, 0, 0, 0, 0});
    SettingsStore::setValue(EQSettings::Key::correction, bad);
    test::Equalizer& controller = makeController();
    turnOn(controller);
    makeController();
    EXPECT_FALSE(equalizer->model.config().correction);
    EXPECT_EQ(equalizer->model.config().gains(), (std::vector<double>{-3, 0, 0, 0, 0}));
    EXPECT_EQ(tracesContaining("stored correction of the settings is unusable (Fc 5 Hz is outside 10 Hz to 24 kHz)").size(), 1u);
}

TEST_F(PerDeviceEQTest, EachOutputKeepsItsOwnCorrectionFromItsFirstBlock) {
    test::Equalizer& controller = perDeviceController();
    turnOn(controller);
    system->recordSpeakers(speakers, 48000 * 6);
    system->recordSpeakers(headphones, 44100 * 6);
    controller.model.importCorrection(writeProfile(scratch.path(), "Speakers.txt", kCutAt500));

    // An output never set up starts from the last configuration; removing it there is its own.
    switchTo(headphones);
    ASSERT_TRUE(controller.model.config().correction);
    EXPECT_EQ(controller.model.config().correction->name, "Speakers");
    controller.model.removeCorrection();
    for (int round = 0; round < 2; ++round) {
        switchTo(speakers);
        ASSERT_TRUE(controller.model.config().correction);
        EXPECT_EQ(controller.model.config().correction->name, "Speakers");
        switchTo(headphones);
        EXPECT_FALSE(controller.model.config().correction);
    }
    // From the first block on the speakers the tone is corrected: it never plays near full level.
    system->recordSpeakers(speakers, 48000);
    switchTo(speakers);
    runSeconds(1);
    const std::vector<float> played = system->speakerSamples(speakers);
    ASSERT_EQ(played.size(), 2u * 48000);
    EXPECT_LT(*std::max_element(played.begin(), played.end()), 0.07F);
}

} // namespace
