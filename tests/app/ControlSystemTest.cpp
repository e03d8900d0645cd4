#include "app/ControlBus.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireRegistry.h"

#include "control/CoreApplication.h"
#include "FileContents.h"
#include "audio/pipewire/PipeWireTestGraph.h"
#include "PrivateMessageBus.h"
#include "ScratchDirectory.h"
#include "SoundServerTest.h"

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

TEST_F(ControlSystemTest, AnApplicationExcludedFromTheCommandLineStaysOnTheSpeakersWhileAnotherIsEqualized) {
    EXPECT_EQ(runTolvo({QStringLiteral("--exclude"), QStringLiteral(" ")}).status, 2);
    const Outcome nobody = runTolvo({QStringLiteral("--include"), QStringLiteral("mpv")});
    EXPECT_EQ(nobody.status, 1);

    app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVO_APP_PATH});
    ASSERT_TRUE(eventually([&] { return nameOwned(); })) << "TOLVO did not take its name on the bus";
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
