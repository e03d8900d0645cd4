#include "audio/hal/AudioHardware.h"
#include "audio/pipewire/PipeWireBackend.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "control/EQController.h"
#include "control/EQSettings.h"
#include "dsp/EQPresets.h"
#include "control/QtMainLoop.h"
#include "control/SettingsStore.h"
#include "runtime/UserTemporaryDirectory.h"

#include "audio/pipewire/PipeWireTestGraph.h"
#include "control/CoreApplication.h"
#include "EqualizerResponse.h"
#include "FileContents.h"
#include "ScratchDirectory.h"
#include "SoundServerTest.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

namespace {

// A cut at the band the tone sits on: equalized and untouched differ by 9 dB.
constexpr double kToneHz = 2000;
constexpr double kToneDB = -12;
const std::vector<double> kGains{0, 0, 0, -9, 0};
// How long after its start the processor ignores default-device changes.
constexpr auto kGrace = 3s;

double equalizedGainDB() { return expectedGainDB(kToneHz, bandsWithGains(kGains), 0, 48000); }

// Runs the Qt event loop until `done` holds or `timeout` passes.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration) { pumpUntil([] { return false; }, duration); }

} // namespace

// TOLVO on a private sound server: the controller in this process (driven by the Qt event loop)
// or the app in a child process, a long tone played by another process, a sink's monitor recorded.
class ControllerSystemTest : public SoundServerTest {
protected:
    static void SetUpTestSuite() { ensureCoreApplication(); }

    void SetUp() override {
        SoundServerTest::SetUp();
        home.exportAs("XDG_CONFIG_HOME", "config");
        home.exportAs("TMPDIR");
        unsetenv("TOLVO_IOBUF");
        unsetenv("TOLVO_TAP_ONLY_BUNDLE_ID");
        EQSettings::saveGains(bandsWithGains(kGains));
        SettingsStore::flush(); // the app of a child process reads the file
        connectObserver();
    }
    void TearDown() override {
        EQController::replaceSharedForTesting(std::nullopt);
        hal::install(nullptr);
        SettingsStore::flush(); // before the folder goes
        disconnectObserver();
        SoundServerTest::TearDown();
    }

    void connectObserver() {
        observer = std::make_unique<PipeWireConnection>("tolvo-test-observer");
        registry = std::make_unique<PipeWireRegistry>(*observer);
    }
    uint32_t speakers() const { return registry->nodeNamed("speakers")->id; }
    void disconnectObserver() {
        registry.reset();
        observer.reset();
    }

    // The controller of this process with the PipeWire backend, turned on; answers once it runs.
    EQController& startController() {
        hal::install(std::make_shared<PipeWireBackend>());
        EQController::replaceSharedForTesting(EQController::Dependencies{});
        EQController& controller = EQController::shared();
        controller.setRunning(true);
        EXPECT_TRUE(pumpUntil([&] { return controller.isRunning(); }, 5s)) << "the controller did not start";
        return controller;
    }

    // The gain of the tone on `sink`'s monitor over `duration`, in dB against what was played. The
    // whole recording counts (but for its first 50 ms), so a tone that arrives late or partly
    // unequalized is measured off.
    double gainOn(const std::string& sink, std::chrono::milliseconds duration = 1200ms) {
        const auto file = scratch("monitor-" + std::to_string(recordings++) + ".wav");
        auto recorder = record(file, sink);
        pumpFor(duration);
        stopRecording(*recorder);
        auto left = Recording::read(file).channel(0);
        if (left.size() < 4800) return -200;
        left.erase(left.begin(), left.begin() + 2400);
        return levelDB(amplitudeAt(left, 48000, kToneHz), std::pow(10.0, kToneDB / 20));
    }

    std::unique_ptr<ChildProcess> playLongTone() { return play(makeTone("tone.wav", kToneHz, 30, kToneDB)); }

    ScratchDirectory home{"controller-system"};
    QtMainLoop loop;
    std::unique_ptr<PipeWireConnection> observer;
    std::unique_ptr<PipeWireRegistry> registry;
    int recordings = 0;
};

TEST_F(ControllerSystemTest, AHeadsetMadeTheDefaultIsEqualizedWithinASecondAndUnpluggingReturnsToTheSpeakers) {
    EQController& controller = startController();
    const auto startedAt = std::chrono::steady_clock::now();
    auto player = playLongTone();
    pumpFor(500ms);
    const double onSpeakers = gainOn("speakers", 800ms);
    RecordProperty("speakers_gain_db", std::to_string(onSpeakers));
    EXPECT_NEAR(onSpeakers, equalizedGainDB(), 0.5);

    server().addHeadset();
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(startedAt + kGrace + 300ms -
                                                                  std::chrono::steady_clock::now()));
    server().setDefaultSink("headset");
    const auto switchedAt = std::chrono::steady_clock::now();
    pumpFor(1s);
    const double onHeadset = gainOn("headset");
    RecordProperty("headset_gain_db", std::to_string(onHeadset));
    EXPECT_NEAR(onHeadset, equalizedGainDB(), 0.5) << "not equalized on the headset 1 s after it became the default";
    EXPECT_EQ(controller.diagnostics().rfind("Headset", 0), 0u) << controller.diagnostics();

    // The rebuilt processor has its own grace.
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(switchedAt + kGrace + 500ms -
                                                                  std::chrono::steady_clock::now()));
    server().removeHeadset();
    pumpFor(1s);
    const double back = gainOn("speakers");
    RecordProperty("back_on_speakers_gain_db", std::to_string(back));
    EXPECT_NEAR(back, equalizedGainDB(), 0.5) << "not equalized on the speakers 1 s after the unplug";
    EXPECT_EQ(controller.diagnostics().rfind("Speakers", 0), 0u) << controller.diagnostics();
}

class AppSystemTest : public ControllerSystemTest {
protected:
    // The app in a child process, on this server, with the stored gains, turning itself on (or
    // restoring the stored on/off state).
    std::unique_ptr<ChildProcess> startApp(bool autostart = true) {
        if (autostart) setenv("TOLVO_AUTOSTART", "1", 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVO_APP_PATH});
        unsetenv("TOLVO_AUTOSTART");
        return app;
    }
    // Asks the app to quit as a desktop session would; answers its exit status (killed when it hangs).
    static int quit(ChildProcess& app) {
        app.signal(SIGTERM);
        if (const auto status = app.waitFor(5s)) return *status;
        app.signal(SIGKILL);
        app.wait();
        return -1;
    }
    bool tapPresent() const {
        for (const PipeWireNode& node : registry->nodes())
            if (node.description == "TOLVO System Tap") return true;
        return false;
    }
};

TEST_F(AppSystemTest, AKilledAppHandsTheStreamBackWithinASecondAndLeavesNothingAndANewStartEqualizes) {
    auto app = startApp();
    ASSERT_TRUE(registry->waitUntil([&] { return tapPresent(); }, 10s)) << "the app put up no tap";
    auto player = playLongTone();
    const auto stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
    ASSERT_TRUE(stream);
    std::this_thread::sleep_for(500ms);
    const double before = gainOn("speakers", 800ms);
    RecordProperty("equalized_gain_db", std::to_string(before));
    EXPECT_NEAR(before, equalizedGainDB(), 0.5);

    app->signal(SIGKILL);
    EXPECT_EQ(app->waitFor(5s), 128 + SIGKILL);
    std::this_thread::sleep_for(1s);
    const double after = gainOn("speakers");
    RecordProperty("after_kill_gain_db", std::to_string(after));
    EXPECT_NEAR(after, 0.0, 0.5) << "the stream did not reach the speakers untouched within 1 s of the kill";
    EXPECT_TRUE(PipeWireTestGraph::linked(*registry, stream->id, speakers()));
    EXPECT_FALSE(PipeWireTestGraph::anyTolvoNodeOrLink(*registry)) << "a node or link of the killed app is left";

    auto again = startApp();
    ASSERT_TRUE(registry->waitUntil([&] { return tapPresent(); }, 10s)) << "the new start put up no tap";
    std::this_thread::sleep_for(500ms);
    const double restarted = gainOn("speakers");
    RecordProperty("new_start_gain_db", std::to_string(restarted));
    EXPECT_NEAR(restarted, equalizedGainDB(), 0.5);
    EXPECT_EQ(quit(*again), 0);
}

TEST_F(AppSystemTest, TheStreamTargetsAKilledAppLeftAreClearedByTheNextStartEvenWithTheEqualizerOff) {
    auto app = startApp();
    ASSERT_TRUE(registry->waitUntil([&] { return tapPresent(); }, 10s)) << "the app put up no tap";
    auto player = playLongTone();
    const auto stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(registry->waitUntil([&] { return registry->streamTarget(stream->id).has_value(); }, 5s));

    app->signal(SIGKILL);
    EXPECT_EQ(app->waitFor(5s), 128 + SIGKILL);
    ASSERT_TRUE(registry->waitUntil([&] { return !tapPresent(); }, 5s));
    EXPECT_TRUE(registry->streamTarget(stream->id).has_value()) << "nothing left to clear";

    SettingsStore::setBool(EQSettings::Key::eqEnabled, false);
    SettingsStore::flush();
    auto again = startApp(false);
    EXPECT_TRUE(registry->waitUntil([&] { return !registry->streamTarget(stream->id).has_value(); }, 10s))
        << "the killed app's target is still set";
    EXPECT_FALSE(tapPresent());
    EXPECT_TRUE(PipeWireTestGraph::linked(*registry, stream->id, speakers()));
    // Quit once it has finished launching (it watches termination signals by then).
    const auto log = UserTemporaryDirectory::file("tolvo-diagnostic.log");
    ASSERT_TRUE(log);
    EXPECT_TRUE(pumpUntil([&] { return readFile(*log).find("restorePreviousState called") != std::string::npos; }, 10s));
    EXPECT_EQ(quit(*again), 0);
}

TEST_F(ControllerSystemTest, ARestartedServerIsEqualizedAgainWithinFiveSecondsOfItsReturn) {
    startController();
    auto player = playLongTone();
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + 500ms));
    const double before = gainOn("speakers", 800ms);
    RecordProperty("before_restart_gain_db", std::to_string(before));
    EXPECT_NEAR(before, equalizedGainDB(), 0.5);

    disconnectObserver();
    player.reset();
    server().stop();
    pumpFor(500ms);
    server().start();
    const auto returnedAt = std::chrono::steady_clock::now();
    player = playLongTone();

    // Level of the tone in windows of 100 ms, from the server's return on.
    constexpr std::size_t window = 4800;
    const auto file = scratch("return.wav");
    auto recorder = record(file);
    const auto recordingFrom = std::chrono::steady_clock::now() - returnedAt;
    pumpFor(7s);
    stopRecording(*recorder);
    const auto left = Recording::read(file).channel(0);
    const double expected = equalizedGainDB();
    const auto gainOf = [&](std::size_t from, std::size_t to) {
        const std::vector<float> part(left.begin() + std::ptrdiff_t(from), left.begin() + std::ptrdiff_t(to));
        return levelDB(amplitudeAt(part, 48000, kToneHz), std::pow(10.0, kToneDB / 20));
    };
    std::ostringstream windows;
    std::optional<std::size_t> first;
    for (std::size_t at = 0; !first && at + window <= left.size(); at += window) {
        const double gain = gainOf(at, at + window);
        windows << gain << " ";
        if (std::fabs(gain - expected) <= 0.5) first = at;
    }
    ASSERT_TRUE(first) << "never equalized after the return; 100 ms windows (dB): " << windows.str();
    const double seconds = std::chrono::duration<double>(recordingFrom).count() + double(*first) / 48000;
    RecordProperty("equalized_after_return_s", std::to_string(seconds));
    EXPECT_LE(seconds, 5.0) << "100 ms windows (dB): " << windows.str();
    // And it stays so: a late dropout of the player's (a loaded machine) costs a little, a lost path all.
    ASSERT_GT(left.size(), *first + 48000);
    const double rest = gainOf(*first, left.size());
    RecordProperty("rest_gain_db", std::to_string(rest));
    EXPECT_NEAR(rest, expected, 0.5) << "the path did not stay equalized";
}

// Rock on the speakers, Vocal on a headset: after each switch the new device plays its own curve,
// over the whole band and from the first 100 ms it is heard on.
TEST_F(ControllerSystemTest, EachOutputPlaysItsOwnCurveFromTheFirstBlockAfterASwitch) {
    const auto preset = [](const std::string& name) {
        for (const EQPreset& candidate : EQPresets::all())
            if (candidate.name == name) return candidate;
        throw std::runtime_error("no preset " + name);
    };
    const EQPreset rock = preset("Rock");
    const EQPreset vocal = preset("Vocal");
    const std::vector<double> probes{30, 125, 500, 2000, 8000};
    constexpr double kProbeAmplitude = 0.03;
    const auto expected = [&](const EQPreset& curve, double frequency) {
        return expectedGainDB(frequency, bandsWithGains(curve.gains), curve.outputGain, 48000);
    };
    // 8 kHz against 2 kHz: +8 dB with Rock, -3 dB with Vocal, whatever a fade does to both.
    const auto tilt = [&](const std::vector<float>& part) {
        return levelDB(amplitudeAt(part, 48000, 8000), amplitudeAt(part, 48000, 2000));
    };

    EQController& controller = startController();
    controller.setPerDeviceEQ(true);
    controller.apply(rock);
    const auto file = scratch("probes.wav");
    Recording::tones(probes, kProbeAmplitude, 60).write(file);
    auto player = play(file);
    server().addHeadset();

    auto startedAt = std::chrono::steady_clock::now();
    const auto switchTo = [&](const std::string& sink, const EQPreset& curve) {
        SCOPED_TRACE(sink);
        pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(startedAt + kGrace + 300ms -
                                                                      std::chrono::steady_clock::now()));
        const auto recorded = scratch("switch-" + std::to_string(recordings++) + ".wav");
        auto recorder = record(recorded, sink);
        pumpFor(300ms);
        server().setDefaultSink(sink);
        startedAt = std::chrono::steady_clock::now();
        pumpFor(2500ms);
        stopRecording(*recorder);
        const auto left = Recording::read(recorded).channel(0);
        ASSERT_GT(left.size(), 48000u * 2);

        constexpr std::size_t window = 4800;
        std::optional<std::size_t> first;
        for (std::size_t at = 0; !first && at + window <= left.size(); at += window) {
            const std::vector<float> part(left.begin() + std::ptrdiff_t(at), left.begin() + std::ptrdiff_t(at + window));
            if (amplitudeAt(part, 48000, 2000) > kProbeAmplitude / 100) first = at;
        }
        ASSERT_TRUE(first) << "nothing reached " << sink;
        const std::vector<float> firstPart(left.begin() + std::ptrdiff_t(*first),
                                           left.begin() + std::ptrdiff_t(*first + window));
        const double expectedTilt = expected(curve, 8000) - expected(curve, 2000);
        RecordProperty(sink + "_first_100ms_tilt_db", std::to_string(tilt(firstPart)));
        EXPECT_NEAR(tilt(firstPart), expectedTilt, 1.0) << "the first 100 ms on " << sink << " had another curve";

        const std::vector<float> lastSecond(left.end() - 48000, left.end());
        for (const double frequency : probes) {
            const double gain = levelDB(amplitudeAt(lastSecond, 48000, frequency), kProbeAmplitude);
            EXPECT_NEAR(gain, expected(curve, frequency), 0.3) << frequency << " Hz on " << sink;
        }
    };

    // The headset has no profile yet: it starts from the last curve, and Vocal becomes its own.
    switchTo("headset", rock);
    controller.apply(vocal);
    switchTo("speakers", rock);
    switchTo("headset", vocal);
    switchTo("speakers", rock);
}
