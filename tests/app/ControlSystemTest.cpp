#include "app/ControlBus.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireRegistry.h"

#include "control/CoreApplication.h"
#include "dsp/CorrectionProfile.h"
#include "dsp/EQPresets.h"
#include "dsp/ParametricEQText.h"
#include "EqualizerResponse.h"
#include "FileContents.h"
#include "audio/pipewire/PipeWireTestGraph.h"
#include "PrivateMessageBus.h"
#include "ScratchDirectory.h"
#include "SoundServerTest.h"
#include "PublishedProfile.h"
#include "StepMeasure.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QProcess>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <optional>
#include <thread>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

namespace {

// A status of -1 means the run never ended normally, so it cannot be mistaken for the 0, 1 or 2
// that the test expects.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// `tolvo ARGUMENTS…` run to its end in this process's environment.
Outcome runTolvo(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(TOLVO_APP_PATH), arguments);
    // Also false when the program could not be started. After the kill, the second wait lets the
    // child finish before QProcess is destroyed; output gathered so far is dropped.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    // exitCode() means something only after a normal exit, so a crash is reported as -1.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

// Asks at least once, then every 100 ms. The deadline is looked at only between calls, so a slow
// condition, such as one that launches a process, can overrun the timeout.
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
        // The skip returns before the base SetUp(). GoogleTest still calls TearDown(), which
        // therefore has to cope with members that were never filled.
        if (!PrivateMessageBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        SoundServerTest::SetUp();
        home.exportAs("XDG_CONFIG_HOME", "config");
        home.exportAs("TMPDIR");
        bus.emplace(home.path());
        // Must be set before the first child is launched, since a child gets its copy of the
        // environment at that moment.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8().constData(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("TOLVO_AUTOSTART");
        watcher = bus->connect(QStringLiteral("watcher"));
        observer = std::make_unique<PipeWireConnection>("tolvo-test-observer");
        registry = std::make_unique<PipeWireRegistry>(*observer);
    }
    void TearDown() override {
        // The program goes first, while its bus and sound server still exist; the registry was
        // built on the observer's connection and so goes before it.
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
    // Starts the app and waits until scripts can reach it.
    void launch() {
        app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVO_APP_PATH});
        ASSERT_TRUE(eventually([&] { return nameOwned(); })) << "TOLVO did not take its name on the bus";
    }
    // `tolvo --status` once its output holds `part`.
    bool statusShows(const std::string& part) {
        return eventually([&] { return contains(runTolvo({QStringLiteral("--status")}).out, part); });
    }

    ScratchDirectory home{"control-system"};
    std::optional<PrivateMessageBus> bus;
    // QDBusConnection has no default constructor; this unconnected one holds the place until
    // SetUp() assigns the real one.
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

    launch();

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

// A published headphone profile, imported from the command line into the running TOLVO, heard
// through the sound server at each rate a player brings (nothing forced): the profile's filters
// and preamp plus the bands, within 0.05 dB from 20 Hz to 20 kHz.
TEST_F(ControlSystemTest, AnImportedProfileIsHeardAsItsFormulaAtEveryRate) {
    const std::filesystem::path file = home / "Sennheiser HD 600 ParametricEQ.txt";
    std::ofstream(file, std::ios::binary) << kPublishedProfile;
    const CorrectionProfile profile = publishedProfile("Sennheiser HD 600");

    launch();
    EXPECT_EQ(runTolvo({QStringLiteral("--on")}).status, 0);
    EXPECT_EQ(runTolvo({QStringLiteral("--preset"), QStringLiteral("Vocal")}).status, 0);
    const Outcome imported = runTolvo({QStringLiteral("--import"), QString::fromStdString(file.string())});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "Sennheiser HD 600: 10 filters, preamp -6.2 dB\n");
    EXPECT_TRUE(statusShows("correction: Sennheiser HD 600 (10 filters, preamp -6.2 dB)\n"));
    EXPECT_TRUE(statusShows("status: Speakers \u00B7 48 kHz \u00B7 Sennheiser HD 600 \u00B7 VOCAL"));

    EQConfig vocal = EQConfig::defaultConfig();
    EQPresets::all()[1].applyTo(vocal);
    const ToneSequence probes{{20, 23, 40, 63, 105, 170, 400, 1000, 1490, 3050, 5200, 7400, 10000, 14000, 20000}, 0.1, 1.0, 0.3};
    for (const unsigned rate : {44100U, 48000U, 96000U}) {
        SCOPED_TRACE(rate);
        const auto tones = home / ("tones-" + std::to_string(rate) + ".wav");
        const auto heard = home / ("heard-" + std::to_string(rate) + ".wav");
        probes.at(rate).write(tones);
        auto recorder = record(heard, "speakers", rate);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(play(tones)->wait(), 0);
        std::this_thread::sleep_for(300ms); // what a buffer still holds
        stopRecording(*recorder);
        const std::vector<double> levels = probes.levelsDB(Recording::read(heard));
        ASSERT_EQ(levels.size(), probes.frequencies.size()) << "the recording is short";
        for (std::size_t k = 0; k < levels.size(); ++k) {
            const double f = probes.frequencies[k];
            const double expected = profile.responseDB(f, rate) + expectedGainDB(f, vocal.bands, vocal.outputGain, rate);
            EXPECT_NEAR(levels[k], expected, 0.05) << "at " << f << " Hz";
            RecordProperty("error_dB_" + std::to_string(rate) + "_" + std::to_string(int(f)), std::to_string(levels[k] - expected));
        }
    }

    EXPECT_EQ(runTolvo({QStringLiteral("--correction"), QStringLiteral("off")}).status, 0);
    EXPECT_TRUE(statusShows("correction: Sennheiser HD 600 (off)\n"));
    const Outcome refused = runTolvo({QStringLiteral("--import"), QStringLiteral("/dev/null")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(contains(refused.err, "not a regular file")) << refused.err;
    const Outcome exported = runTolvo({QStringLiteral("--export"), QString::fromStdString((home / "chain.txt").string())});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_TRUE(contains(readFile(home / "chain.txt"), "Filter 1: ON PK Fc 30 Hz Gain")) << "off: the bands alone";
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitFor(10s), 0);
}

TEST_F(ControlSystemTest, AnApplicationExcludedFromTheCommandLineStaysOnTheSpeakersWhileAnotherIsEqualized) {
    EXPECT_EQ(runTolvo({QStringLiteral("--exclude"), QStringLiteral(" ")}).status, 2);
    const Outcome nobody = runTolvo({QStringLiteral("--include"), QStringLiteral("mpv")});
    EXPECT_EQ(nobody.status, 1);

    launch();
    EXPECT_EQ(runTolvo({QStringLiteral("--on")}).status, 0);
    ASSERT_TRUE(statusShows("status: Speakers \u00B7 48 kHz"));
    EXPECT_TRUE(statusShows("excluded apps: none\n"));

    // The server names a client's binary after the executable file, so the player left alone is a copy.
    const auto binary = scratch("tolvo-left-alone");
    std::filesystem::copy_file("/usr/bin/pw-cat", binary);
    auto other = play(makeTone("other.wav", 8000, 30, -12));
    ChildProcess player({binary.string(), "--playback", makeTone("player.wav", 2000, 30, -12).string()});
    const auto otherStream = PipeWireTestGraph::waitForStreamOf(*registry, other->pid());
    const auto playerStream = PipeWireTestGraph::waitForStreamOf(*registry, player.pid());
    const auto speakers = registry->nodeNamed("speakers");
    ASSERT_TRUE(otherStream && playerStream && speakers);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, playerStream->id, speakers->id, false));

    EXPECT_EQ(runTolvo({QStringLiteral("--exclude"), QStringLiteral("tolvo-left-alone")}).status, 0);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, playerStream->id, speakers->id));
    EXPECT_TRUE(statusShows("excluded apps: tolvo-left-alone\n"));
    std::this_thread::sleep_for(2s); // it stays there
    EXPECT_TRUE(PipeWireTestGraph::linked(*registry, playerStream->id, speakers->id));
    EXPECT_FALSE(PipeWireTestGraph::linked(*registry, otherStream->id, speakers->id)) << "the other is not equalized";
    EXPECT_EQ(taps(), 1u) << "the path was rebuilt for the change";

    EXPECT_EQ(runTolvo({QStringLiteral("--include"), QStringLiteral("tolvo-left-alone")}).status, 0);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, playerStream->id, speakers->id, false));
    EXPECT_TRUE(statusShows("excluded apps: none\n"));
    EXPECT_EQ(runTolvo({QStringLiteral("--exclude"), QStringLiteral("tolvo-left-alone")}).status, 0);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, playerStream->id, speakers->id));

    // Kept for the next launch.
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitFor(10s), 0);
    EXPECT_TRUE(contains(readFile(home / "config" / "tolvo" / "settings.json"), "\"tolvo-left-alone\""));
}

// One TOLVO whichever way it was started: a second one with the bus leaves when one without it
// runs, and the other way round; a client without the bus says it runs but cannot be reached.
TEST_F(ControlSystemTest, OneTolvoWithOrWithoutTheBusAndAClientWithoutItSaysItRunsButCannotReachIt) {
    const std::string address = bus->address().toStdString();
    const auto log = home / ("tolvo-" + std::to_string(getuid())) / "tolvo-diagnostic.log";
    for (const bool firstHasBus : {false, true}) {
        SCOPED_TRACE(firstHasBus ? "first with the bus" : "first without it");
        std::filesystem::remove(log);
        setenv("TOLVO_AUTOSTART", "1", 1);
        if (!firstHasBus) unsetenv("DBUS_SESSION_BUS_ADDRESS");
        app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVO_APP_PATH});
        unsetenv("TOLVO_AUTOSTART");
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ASSERT_TRUE(eventually([&] { return taps() == 1; })) << "the first TOLVO put up no tap";

        if (firstHasBus) unsetenv("DBUS_SESSION_BUS_ADDRESS");
        const Outcome second = runTolvo({});
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_TRUE(contains(second.out, "TOLVO is already running")) << second.out;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        EXPECT_FALSE(app->waitFor(0ms)) << "the running TOLVO ended";
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(taps(), 1u) << "a second TOLVO put up its own tap";

        if (!firstHasBus) {
            const Outcome overTheBus = runTolvo({QStringLiteral("--status")});
            EXPECT_EQ(overTheBus.status, 1);
            EXPECT_EQ(overTheBus.err, "tolvo: TOLVO is running but cannot be reached: it was started without the "
                                      "session bus\n");
        }
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        const Outcome noBus = runTolvo({QStringLiteral("--status")});
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        EXPECT_EQ(noBus.status, 1);
        EXPECT_EQ(noBus.err, "tolvo: TOLVO is running but cannot be reached: there is no session bus\n");

        app->signal(SIGTERM);
        EXPECT_EQ(app->waitFor(10s), 0);
        app.reset();
    }
}

// An error says at most 100 characters of what it was given, on the command line as on the bus.
TEST_F(ControlSystemTest, AnErrorEchoesAtMostAHundredCharactersOfItsInput) {
    const QString longName(10000, u'x');
    const QString echoed = u'"' + QString(100, u'x') + QStringLiteral("\u2026\"");
    const Outcome option = runTolvo({QStringLiteral("--") + longName});
    EXPECT_EQ(option.status, 2);
    const Outcome preset = runTolvo({QStringLiteral("--preset"), longName});
    EXPECT_EQ(preset.status, 2);
    for (const Outcome* outcome : {&option, &preset}) {
        EXPECT_TRUE(contains(outcome->err, echoed.toStdString())) << outcome->err.substr(0, 300);
        EXPECT_LT(outcome->err.size(), 500u);
    }

    app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVO_APP_PATH});
    ASSERT_TRUE(eventually([&] { return nameOwned(); }));
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(ControlBus::service),
                                                       QString::fromLatin1(ControlBus::path),
                                                       QString::fromLatin1(ControlBus::interface), QStringLiteral("SetPreset"));
    call << longName;
    QDBusMessage reply;
    ASSERT_TRUE(eventually([&] {
        reply = watcher.call(call, QDBus::Block, 5000);
        return reply.errorName() == QLatin1String(ControlBus::unknownPresetError);
    })) << reply.errorName().toStdString();
    EXPECT_TRUE(reply.errorMessage().contains(echoed)) << reply.errorMessage().left(300).toStdString();
    EXPECT_LT(reply.errorMessage().size(), 300);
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
    launch();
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
    launch();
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
    launch();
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

// `tolvo --on` and `tolvo --off` in turn under a 440 Hz tone at -20 dBFS, six times each in one
// recording: each takes the stream over, or hands it back, with no silent window over 5 ms (240
// frames) and no step larger than 1.25x the tone's own, however the stream's move falls against
// the graph's cycles.
TEST_F(ControlSystemTest, TurningOnAndOffInTurnLeavesNoHoleAndNoStep) {
    launch();
    ASSERT_EQ(runTolvo({QStringLiteral("--preset"), QStringLiteral("Rock")}).status, 0);
    auto player = play(makeTone("tone.wav", 440, 60, -20));
    std::this_thread::sleep_for(500ms);
    const auto file = scratch("on-off.wav");
    auto recorder = record(file);
    const auto recordingFrom = std::chrono::steady_clock::now();
    constexpr int kRounds = 6;
    struct Change {
        std::string name;
        double at;
    };
    std::vector<Change> changes;
    for (int round = 0; round < kRounds; ++round) {
        for (const char* command : {"--on", "--off"}) {
            std::this_thread::sleep_for(1500ms); // past the last change
            changes.push_back({std::string(command + 2) + "_" + std::to_string(round),
                               seconds(std::chrono::steady_clock::now() - recordingFrom)});
            ASSERT_EQ(runTolvo({QString::fromLatin1(command)}).status, 0);
        }
    }
    std::this_thread::sleep_for(1500ms);
    stopRecording(*recorder);
    const Recording recording = Recording::read(file);
    for (const Change& change : changes) {
        const auto at = std::size_t(change.at * 48000);
        const std::size_t silence = longestSilence(recording, at > 14400 ? at - 14400 : 0, at + 43200);
        const double ratio = clickRatio(recording.channel(0), at, 48000 * 3 / 10, 43200, 48000 * 3 / 10);
        RecordProperty("silent_frames_" + change.name, std::to_string(silence));
        RecordProperty("step_ratio_" + change.name, std::to_string(ratio));
        EXPECT_LE(silence, 240u) << change.name;
        EXPECT_LE(ratio, 1.25) << change.name;
    }
}

// Commands given one after another with no pause: each decides from where the ones before it lead,
// and returns once its change is made, so the status asked for next shows it.
TEST_F(ControlSystemTest, CommandsLandInTheOrderTheyWereGiven) {
    launch();
    const auto offWithNoTap = [&] {
        runTolvo({QStringLiteral("--off")});
        EXPECT_TRUE(statusShows("on: no\n"));
        EXPECT_TRUE(registry->waitUntil([&] { return taps() == 0; }, 5s)) << taps() << " taps";
    };
    // What a sequence led to, asked at once and again once whatever was still under way has landed.
    const auto expectLandsAt = [&](bool on, const std::string& sequence) {
        const std::string now = runTolvo({QStringLiteral("--status")}).out;
        EXPECT_TRUE(contains(now, on ? "on: yes\n" : "on: no\n")) << sequence << ", asked at once:\n" << now;
        // A switch that lands late leaves nothing to poll for until it does: watch for a while.
        std::this_thread::sleep_for(1500ms);
        const std::string later = runTolvo({QStringLiteral("--status")}).out;
        EXPECT_TRUE(contains(later, on ? "on: yes\n" : "on: no\n")) << sequence << ", 1.5 s later:\n" << later;
        EXPECT_TRUE(registry->waitUntil([&] { return taps() == (on ? 1u : 0u); }, 3s))
            << sequence << ": " << taps() << " taps";
    };

    for (const int toggles : {4, 5, 1, 2}) {
        offWithNoTap();
        for (int i = 0; i < toggles; ++i) EXPECT_EQ(runTolvo({QStringLiteral("--toggle")}).status, 0);
        expectLandsAt(toggles % 2 == 1, std::to_string(toggles) + " toggles from off");
    }

    // Toggle on the bus, the second call sent before the first is answered.
    const auto toggleCall = [&] {
        return watcher.asyncCall(QDBusMessage::createMethodCall(QString::fromLatin1(ControlBus::service),
                                                                QString::fromLatin1(ControlBus::path),
                                                                QString::fromLatin1(ControlBus::interface),
                                                                QStringLiteral("Toggle")),
                                 20000);
    };
    offWithNoTap();
    QDBusPendingCall first = toggleCall(), second = toggleCall();
    first.waitForFinished();
    second.waitForFinished();
    EXPECT_FALSE(first.isError()) << first.error().message().toStdString();
    EXPECT_FALSE(second.isError()) << second.error().message().toStdString();
    expectLandsAt(false, "Toggle twice back to back on the bus");
}

// Gains from a script: the sliders' ranges and steps, and a clear refusal that changes nothing.
TEST_F(ControlSystemTest, AScriptSetsTheGainsAsTheSlidersAllowThem) {
    launch();
    EXPECT_EQ(runTolvo({QStringLiteral("--gains"), QStringLiteral("6,-3,0,4,-8")}).status, 0);
    EXPECT_EQ(runTolvo({QStringLiteral("--output"), QStringLiteral("-2")}).status, 0);
    std::string status = runTolvo({QStringLiteral("--status")}).out;
    EXPECT_TRUE(contains(status, "gains (dB): +6.0 -3.0 +0.0 +4.0 -8.0\n")) << status;
    EXPECT_TRUE(contains(status, "output gain (dB): -2.0\n")) << status;
    EXPECT_EQ(runTolvo({QStringLiteral("--output=+5.5")}).status, 0);
    EXPECT_EQ(runTolvo({QStringLiteral("--gains"), QStringLiteral(" 24, -24 ,1e1,0,-0")}).status, 0);
    status = runTolvo({QStringLiteral("--status")}).out;
    EXPECT_TRUE(contains(status, "gains (dB): +24.0 -24.0 +10.0 +0.0 +0.0\n")) << status;
    EXPECT_TRUE(contains(status, "output gain (dB): +5.5\n")) << status;

    const struct {
        QStringList arguments;
        std::string error;
    } refusals[] = {
        {{"--gains", "6,-3,0,4"}, "give 5 band gains (Bass, Low-Mid, Mid, High-Mid, Treble), not 4"},
        {{"--gains", "6,-3,0,4,-8,1"}, "give 5 band gains (Bass, Low-Mid, Mid, High-Mid, Treble), not 6"},
        {{"--gains", "6,x,0,4,-8"}, "the Low-Mid gain \"x\" is not a number"},
        {{"--gains", "6,-3,,4,-8"}, "the Mid gain \"\" is not a number"},
        {{"--gains", "6,-3,0,nan,-8"}, "the High-Mid gain \"nan\" is not a number"},
        {{"--gains", "6,-3,0,4,-25"}, "the Treble gain -25 dB is out of range: it goes from -24 dB to +24 dB"},
        {{"--gains", "inf,0,0,0,0"}, "the Bass gain inf dB is out of range"},
        {{"--gains", "2.5,0,0,0,0"}, "the Bass gain 2.5 dB falls between steps: it goes in whole decibels"},
        {{"--output", "6.5"}, "the output gain 6.5 dB is out of range: it goes from -6 dB to +6 dB"},
        {{"--output", "0.3"}, "the output gain 0.3 dB falls between steps: it goes in steps of 0.5 dB"},
        {{"--output", "loud"}, "the output gain \"loud\" is not a number"},
    };
    for (const auto& refusal : refusals) {
        const Outcome outcome = runTolvo(refusal.arguments);
        EXPECT_EQ(outcome.status, 2) << refusal.arguments.join(u' ').toStdString();
        EXPECT_TRUE(contains(outcome.err, "tolvo: " + refusal.error)) << outcome.err;
    }
    EXPECT_EQ(runTolvo({QStringLiteral("--status")}).out, status) << "a refusal changed something";
    const std::string help = runTolvo({QStringLiteral("--help")}).out;
    EXPECT_TRUE(contains(help, "--gains LIST") && contains(help, "--output DB")) << help;
}
