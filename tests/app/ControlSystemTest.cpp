#include "app/ControlBus.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireRegistry.h"

#include "control/CoreApplication.h"
#include "FileContents.h"
#include "PrivateMessageBus.h"
#include "ScratchDirectory.h"
#include "SoundServerTest.h"
#include "StepMeasure.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QProcess>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

// `tolvo ARGUMENTS…` run to its end in this process's environment.
Outcome runTolvo(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(TOLVO_APP_PATH), arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

// The real TOLVO on a private sound server and a private session bus, driven from the command line
// as a script would, and launched a second time.
class ControlSystemTest : public SoundServerTest {
protected:
    static void SetUpTestSuite() { ensureCoreApplication(); }

    void SetUp() override {
        if (!PrivateMessageBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        SoundServerTest::SetUp();
        home.exportAs("XDG_CONFIG_HOME", "config");
        home.exportAs("TMPDIR");
        bus.emplace(home.path());
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8().constData(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("TOLVO_AUTOSTART");
        watcher = bus->connect(QStringLiteral("watcher"));
        observer = std::make_unique<PipeWireConnection>("tolvo-test-observer");
        registry = std::make_unique<PipeWireRegistry>(*observer);
    }
    void TearDown() override {
        app.reset();
        registry.reset();
        observer.reset();
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        bus.reset();
        SoundServerTest::TearDown();
    }

    bool nameOwned() {
        return watcher.interface()->isServiceRegistered(QString::fromLatin1(ControlBus::service)).value();
    }
    std::size_t taps() const {
        std::size_t count = 0;
        for (const PipeWireNode& node : registry->nodes()) count += node.description == "TOLVO System Tap";
        return count;
    }
    // `tolvo --status` once its output holds `part`.
    bool statusShows(const std::string& part) {
        return eventually([&] { return contains(runTolvo({QStringLiteral("--status")}).out, part); });
    }

    ScratchDirectory home{"control-system"};
    std::optional<PrivateMessageBus> bus;
    QDBusConnection watcher{QStringLiteral("none")};
    std::unique_ptr<PipeWireConnection> observer;
    std::unique_ptr<PipeWireRegistry> registry;
    std::unique_ptr<ChildProcess> app;
};

TEST_F(ControlSystemTest, AScriptDrivesTheRunningTolvoAndASecondLaunchOpensItsPanel) {
    // Nothing runs yet: a usage error is still one, and a request says there is no TOLVO.
    const Outcome noPreset = runTolvo({QStringLiteral("--preset"), QStringLiteral("Jazz")});
    EXPECT_EQ(noPreset.status, 2);
    EXPECT_TRUE(contains(noPreset.err, "AirPods, Vocal, Electro, Rock")) << noPreset.err;
    const Outcome noOption = runTolvo({QStringLiteral("--louder")});
    EXPECT_EQ(noOption.status, 2);
    EXPECT_TRUE(contains(noOption.err, "--on, --off, --toggle, --bypass, --preset NAME")) << noOption.err;
    const Outcome nobody = runTolvo({QStringLiteral("--on")});
    EXPECT_EQ(nobody.status, 1);
    EXPECT_EQ(nobody.err, "tolvo: TOLVO is not running\n");

    app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVO_APP_PATH});
    ASSERT_TRUE(eventually([&] { return nameOwned(); })) << "TOLVO did not take its name on the bus";

    EXPECT_EQ(runTolvo({QStringLiteral("--on")}).status, 0);
    EXPECT_TRUE(statusShows("on: yes"));
    EXPECT_TRUE(statusShows("status: Speakers \u00B7 48 kHz")) << "no first poll of the running equalizer";
    EXPECT_EQ(runTolvo({QStringLiteral("--preset"), QStringLiteral("rock")}).status, 0);
    const Outcome status = runTolvo({QStringLiteral("--status")});
    EXPECT_EQ(status.status, 0);
    EXPECT_TRUE(contains(status.out, "gains (dB): +10.0 +0.0 -2.0 -6.0 +2.0\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "output gain (dB): -0.5\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "status: Speakers \u00B7 48 kHz")) << status.out;
    EXPECT_TRUE(contains(status.out, "\u00B7 ROCK\n")) << status.out;
    EXPECT_EQ(runTolvo({QStringLiteral("--bypass")}).status, 0);
    EXPECT_TRUE(statusShows("bypassed: yes"));

    // The second launch reaches the first and leaves; still one tap.
    const Outcome second = runTolvo({});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_FALSE(app->waitFor(0ms)) << "the running TOLVO ended";
    {
        const auto log = home / ("tolvo-" + std::to_string(getuid())) / "tolvo-diagnostic.log";
        EXPECT_TRUE(eventually([&] { return contains(readFile(log), "panel requested over the session bus"); }))
            << readFile(log);
    }
    EXPECT_EQ(taps(), 1u);

    EXPECT_EQ(runTolvo({QStringLiteral("--toggle")}).status, 0);
    EXPECT_TRUE(statusShows("on: no"));
    const Outcome refused = runTolvo({QStringLiteral("--bypass")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tolvo: A/B works only while TOLVO is on\n");

    app->signal(SIGTERM);
    EXPECT_EQ(app->waitFor(10s), 0);
    EXPECT_TRUE(eventually([&] { return !nameOwned(); }));
    EXPECT_EQ(runTolvo({QStringLiteral("--status")}).status, 1);
}

namespace {

// The left channel of a recording of the speakers.
std::vector<float> leftOf(const std::filesystem::path& file) { return Recording::read(file).channel(0); }

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

// A 40 Hz tone at -20 dBFS through a preset from flat, A/B on and A/B off, from the command line:
// around each change the largest sample-to-sample step of the speakers stays within 1.25x the
// larger steady step before or after it.
TEST_F(ControlSystemTest, APresetAndABOnAndOffAreHeardWithoutAClick) {
    app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVO_APP_PATH});
    ASSERT_TRUE(eventually([&] { return nameOwned(); }));
    ASSERT_EQ(runTolvo({QStringLiteral("--on")}).status, 0);
    ASSERT_TRUE(statusShows("status: Speakers"));
    auto player = play(makeTone("bass.wav", 40, 16, -20));
    std::this_thread::sleep_for(1500ms); // past the fade-in
    const auto file = scratch("changes.wav");
    auto recorder = record(file);
    const auto recordingFrom = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2500ms);
    std::vector<double> changes;
    for (const QStringList& command : {QStringList{QStringLiteral("--preset"), QStringLiteral("Electro")},
                                       QStringList{QStringLiteral("--bypass")}, QStringList{QStringLiteral("--bypass")}}) {
        changes.push_back(seconds(std::chrono::steady_clock::now() - recordingFrom));
        EXPECT_EQ(runTolvo(command).status, 0);
        std::this_thread::sleep_for(2500ms);
    }
    stopRecording(*recorder);
    const std::vector<float> left = leftOf(file);
    ASSERT_GT(left.size(), std::size_t(9 * 48000));
    // The recording starts a little after the clock above and a command lands a little after it
    // was sent: the window around each change is wide, and the steady parts lie beyond it.
    const char* names[] = {"preset", "ab_on", "ab_off"};
    for (std::size_t k = 0; k < changes.size(); ++k) {
        const double ratio = clickRatio(left, std::size_t(changes[k] * 48000), 48000 * 6 / 10, 48000, 48000 / 2);
        RecordProperty(std::string(names[k]) + "_step_ratio", std::to_string(ratio));
        EXPECT_LE(ratio, 1.25) << names[k];
    }
}

// On, A/B, off, on from the command line: the bus's Bypassed (which --status prints) and the sound
// agree at every step; turning off ends A/B, so the next on is equalized. Vocal lifts a 2 kHz tone
// by 3.65 dB; A/B and off play it at its own level.
TEST_F(ControlSystemTest, ABAndTheSoundAgreeThroughOnABOffOn) {
    app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVO_APP_PATH});
    ASSERT_TRUE(eventually([&] { return nameOwned(); }));
    auto player = play(makeTone("tone.wav", 2000, 40, -12));
    int recordings = 0;
    const auto gainDB = [&] {
        std::this_thread::sleep_for(800ms); // past any fade
        const auto file = scratch("level-" + std::to_string(recordings++) + ".wav");
        auto recorder = record(file);
        std::this_thread::sleep_for(1s);
        stopRecording(*recorder);
        std::vector<float> left = leftOf(file);
        if (left.size() < 9600) return -200.0;
        left.erase(left.begin(), left.begin() + 4800);
        return 20 * std::log10(amplitudeAt(left, 48000, 2000) / std::pow(10.0, -12.0 / 20));
    };
    constexpr double kVocalAt2kHz = 3.65;
    ASSERT_EQ(runTolvo({QStringLiteral("--on")}).status, 0);
    ASSERT_EQ(runTolvo({QStringLiteral("--preset"), QStringLiteral("Vocal")}).status, 0);
    ASSERT_TRUE(statusShows("status: Speakers"));
    EXPECT_NEAR(gainDB(), kVocalAt2kHz, 0.3) << "on";

    ASSERT_EQ(runTolvo({QStringLiteral("--bypass")}).status, 0);
    EXPECT_TRUE(statusShows("bypassed: yes"));
    EXPECT_NEAR(gainDB(), 0, 0.3) << "A/B";

    ASSERT_EQ(runTolvo({QStringLiteral("--off")}).status, 0);
    EXPECT_TRUE(statusShows("on: no"));
    EXPECT_TRUE(statusShows("bypassed: no")) << "A/B shown while off";
    EXPECT_NEAR(gainDB(), 0, 0.3) << "off";

    ASSERT_EQ(runTolvo({QStringLiteral("--on")}).status, 0);
    EXPECT_TRUE(statusShows("status: Speakers"));
    const Outcome status = runTolvo({QStringLiteral("--status")});
    EXPECT_TRUE(contains(status.out, "bypassed: no")) << status.out;
    EXPECT_NEAR(gainDB(), kVocalAt2kHz, 0.3) << "on again";
}

namespace {

// The longest run of frames of `recording` in [begin, end) with every channel below -60 dBFS.
std::size_t longestSilence(const Recording& recording, std::size_t begin, std::size_t end) {
    std::size_t longest = 0, run = 0;
    for (std::size_t f = begin; f < std::min(end, recording.frames()); ++f) {
        bool silent = true;
        for (unsigned c = 0; c < recording.channels; ++c)
            silent = silent && std::fabs(recording.samples[f * recording.channels + c]) < 0.001f;
        run = silent ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace

// `tolvo --off` under a 440 Hz tone at -20 dBFS, three times: the sound goes from the curve to
// the unequalized stream with no silent window over 5 ms (240 frames) and no step larger than
// 1.25x the tone's own.
TEST_F(ControlSystemTest, TurningOffHandsTheSoundBackWithoutAHoleOrAStep) {
    app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVO_APP_PATH});
    ASSERT_TRUE(eventually([&] { return nameOwned(); }));
    ASSERT_EQ(runTolvo({QStringLiteral("--preset"), QStringLiteral("Rock")}).status, 0);
    auto player = play(makeTone("tone.wav", 440, 40, -20));
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(runTolvo({QStringLiteral("--on")}).status, 0);
        ASSERT_TRUE(statusShows("status: Speakers"));
        std::this_thread::sleep_for(1s);
        const auto file = scratch("off-" + std::to_string(round) + ".wav");
        auto recorder = record(file);
        const auto recordingFrom = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        const double off = seconds(std::chrono::steady_clock::now() - recordingFrom);
        ASSERT_EQ(runTolvo({QStringLiteral("--off")}).status, 0);
        std::this_thread::sleep_for(2s);
        stopRecording(*recorder);
        const Recording recording = Recording::read(file);
        const auto at = std::size_t(off * 48000);
        const std::size_t silence = longestSilence(recording, at > 24000 ? at - 24000 : 0, at + 72000);
        const double ratio = clickRatio(recording.channel(0), at, 48000 * 6 / 10, 48000, 48000 * 3 / 10);
        RecordProperty("silent_frames_" + std::to_string(round), std::to_string(silence));
        RecordProperty("step_ratio_" + std::to_string(round), std::to_string(ratio));
        EXPECT_LE(silence, 240u) << "round " << round;
        EXPECT_LE(ratio, 1.25) << "round " << round;
        ASSERT_TRUE(statusShows("on: no"));
    }
}
