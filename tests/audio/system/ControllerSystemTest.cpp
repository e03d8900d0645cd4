#include "audio/graph/AudioGraph.h"
#include "audio/pipewire/PipeWireGraph.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireFilter.h"
#include "audio/pipewire/PipeWirePortLinker.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "control/AudioPathController.h"
#include "control/EQModel.h"
#include "control/EQSettings.h"
#include "dsp/EQPresets.h"
#include "control/QtMainLoop.h"
#include "control/SettingsStore.h"
#include "runtime/UserTemporaryDirectory.h"

#include "audio/pipewire/PipeWireTestGraph.h"
#include "control/CoreApplication.h"
#include "Equalizer.h"
#include "EqualizerResponse.h"
#include "FileContents.h"
#include "ScratchDirectory.h"
#include "SoundServerTest.h"
#include "ToneAnalysis.h"
#include "TraceRecorder.h"
#include "UnixListener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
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

// Runs the event loop until `at`; not at all once it has passed.
void pumpUntilTime(std::chrono::steady_clock::time_point at) {
    pumpFor(std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now())));
}

std::int64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The level of a tone on a sink's monitor in blocks of 10 ms, each with the monotonic time of its
// first frame, read by a filter of ours behind the monitor (so every device shares one clock). The
// data thread only stores samples and times; the levels are worked out afterwards.
class ToneTimeline {
public:
    static constexpr std::uint32_t kBlock = 480;
    static constexpr std::size_t kSeconds = 30; // kept from the start on
    struct Block {
        std::int64_t nanos = 0;
        double gainDB = -200; // against the played amplitude
    };

    ToneTimeline(PipeWireConnection& connection, PipeWireRegistry& registry, uint32_t sink, double frequency,
                 double playedDB)
        : frequency_(frequency),
          played_(std::pow(10.0, playedDB / 20)),
          samples_(kSeconds * 48000),
          cycles_(kSeconds * 48000 / 16) {
        PipeWireFilter::Options options;
        options.nodeName = "timeline-" + std::to_string(sink);
        options.description = "Timeline";
        options.sourceNode = sink;
        filter_ = std::make_unique<PipeWireFilter>(
            connection, registry, options, [this](float* const* inputs, float* const*, uint32_t frames, uint64_t, uint32_t) {
                const std::size_t at = frames_.load();
                const std::size_t cycle = cycleCount_.load();
                if (at + frames > samples_.size() || cycle >= cycles_.size()) return;
                for (uint32_t f = 0; f < frames; ++f) samples_[at + f] = inputs[0][f];
                cycles_[cycle] = {at, monotonicNanos()};
                cycleCount_ = cycle + 1;
                frames_ = at + frames;
            });
    }
    ~ToneTimeline() { filter_.reset(); }

    // The longest graph cycle seen, in nanoseconds.
    std::int64_t longestCycleNanos() const {
        const std::size_t cycles = cycleCount_.load();
        std::size_t longest = 0;
        for (std::size_t c = 0; c + 1 < cycles; ++c)
            longest = std::max(longest, cycles_[c + 1].first - cycles_[c].first);
        return std::int64_t(longest) * 1'000'000'000 / 48000;
    }

    std::vector<Block> blocks() const {
        std::vector<Block> result;
        const std::size_t cycles = cycleCount_.load();
        for (std::size_t c = 0; c < cycles; ++c) {
            const std::size_t end = c + 1 < cycles ? cycles_[c + 1].first : frames_.load();
            for (std::size_t at = cycles_[c].first; at + kBlock <= end; at += kBlock) {
                const std::vector<float> block(samples_.begin() + std::ptrdiff_t(at),
                                               samples_.begin() + std::ptrdiff_t(at + kBlock));
                const double amplitude = amplitudeAt(block, 48000, frequency_);
                const std::int64_t offset = std::int64_t(at - cycles_[c].first) * 1'000'000'000 / 48000;
                result.push_back({cycles_[c].second + offset, amplitude > 0 ? 20 * std::log10(amplitude / played_) : -200});
            }
        }
        return result;
    }

private:
    const double frequency_;
    const double played_;
    std::vector<float> samples_;
    std::vector<std::pair<std::size_t, std::int64_t>> cycles_; // first frame, time
    std::atomic<std::size_t> frames_{0};
    std::atomic<std::size_t> cycleCount_{0};
    std::unique_ptr<PipeWireFilter> filter_;
};

// Ends the process when it is not dismissed within `limit`, saying where it stuck: a deadlock then
// fails the test at once, with its place, instead of waiting for the test's timeout.
class HangWatchdog {
public:
    HangWatchdog(std::chrono::seconds limit, std::function<std::string()> where)
        : thread_([this, limit, where = std::move(where)] {
              std::unique_lock lock(mutex_);
              if (dismissed_.wait_for(lock, limit, [this] { return done_; })) return;
              std::fprintf(stderr, "hung for %llds: %s\n", static_cast<long long>(limit.count()), where().c_str());
              std::abort();
          }) {}
    ~HangWatchdog() {
        {
            std::lock_guard guard(mutex_);
            done_ = true;
        }
        dismissed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable dismissed_;
    bool done_ = false;
    std::thread thread_;
};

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
        equalizer.reset();
        graph::install(nullptr);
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

    // The model and the path controller of this process, made anew from the settings stored so
    // far; the ones made before go first.
    test::Equalizer& freshEqualizer() {
        equalizer.reset();
        equalizer = std::make_unique<test::Equalizer>();
        return *equalizer;
    }

    // The controller of this process with the PipeWire backend, turned on; answers once it runs.
    test::Equalizer& startController() {
        graph::install(std::make_shared<PipeWireGraph>());
        test::Equalizer& controller = freshEqualizer();
        controller.path.setRunning(true);
        EXPECT_TRUE(pumpUntil([&] { return controller.path.isRunning(); }, 5s)) << "the controller did not start";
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

    std::unique_ptr<ChildProcess> playLongTone(double seconds = 30) {
        return play(makeTone("tone.wav", kToneHz, seconds, kToneDB));
    }

    // Records the speakers for 7 s: the tone is equalized in a window of 100 ms within 5 s of
    // `since`, and stays so.
    void expectEqualizedWithinFiveSecondsOf(std::chrono::steady_clock::time_point since, const std::string& property) {
        constexpr std::size_t window = 4800;
        const auto file = scratch("return-" + std::to_string(recordings++) + ".wav");
        auto recorder = record(file);
        const auto recordingFrom = std::chrono::steady_clock::now() - since;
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
        RecordProperty(property, std::to_string(seconds));
        EXPECT_LE(seconds, 5.0) << "100 ms windows (dB): " << windows.str();
        // And it stays so: a late dropout of the player's (a loaded machine) costs a little, a lost path all.
        ASSERT_GT(left.size(), *first + 48000);
        const double rest = gainOf(*first, left.size());
        EXPECT_NEAR(rest, expected, 0.5) << "the path did not stay equalized";
    }

    static std::string describeStatus(const test::Equalizer& controller) {
        if (const auto* failed = std::get_if<EQStatus::Failed>(&controller.path.status())) return "failed: " + failed->message;
        return "status tag " + std::to_string(controller.path.status().index());
    }

    ScratchDirectory home{"controller-system"};
    QtMainLoop loop;
    std::unique_ptr<PipeWireConnection> observer;
    std::unique_ptr<PipeWireRegistry> registry;
    int recordings = 0;
    std::unique_ptr<test::Equalizer> equalizer;
};

TEST_F(ControllerSystemTest, AHeadsetMadeTheDefaultIsEqualizedWithinASecondAndUnpluggingReturnsToTheSpeakers) {
    test::Equalizer& controller = startController();
    const auto startedAt = std::chrono::steady_clock::now();
    auto player = playLongTone();
    pumpFor(500ms);
    const double onSpeakers = gainOn("speakers", 800ms);
    RecordProperty("speakers_gain_db", std::to_string(onSpeakers));
    EXPECT_NEAR(onSpeakers, equalizedGainDB(), 0.5);

    server().addHeadset();
    pumpUntilTime(startedAt + kGrace + 300ms);
    server().setDefaultSink("headset");
    const auto switchedAt = std::chrono::steady_clock::now();
    pumpFor(1s);
    const double onHeadset = gainOn("headset");
    RecordProperty("headset_gain_db", std::to_string(onHeadset));
    EXPECT_NEAR(onHeadset, equalizedGainDB(), 0.5) << "not equalized on the headset 1 s after it became the default";
    EXPECT_EQ(controller.path.diagnostics().rfind("Headset", 0), 0u) << controller.path.diagnostics();

    // The rebuilt processor has its own grace.
    pumpUntilTime(switchedAt + kGrace + 500ms);
    server().removeHeadset();
    pumpFor(1s);
    const double back = gainOn("speakers");
    RecordProperty("back_on_speakers_gain_db", std::to_string(back));
    EXPECT_NEAR(back, equalizedGainDB(), 0.5) << "not equalized on the speakers 1 s after the unplug";
    EXPECT_EQ(controller.path.diagnostics().rfind("Speakers", 0), 0u) << controller.path.diagnostics();
}

TEST_F(ControllerSystemTest, AHeadsetMadeTheDefaultDuringTheGraceIsEqualizedWithinASecondOfItsEnd) {
    test::Equalizer& controller = startController();
    const auto startedAt = std::chrono::steady_clock::now();
    auto player = playLongTone();
    server().addHeadset();
    pumpUntilTime(startedAt + 1s);
    server().setDefaultSink("headset");
    pumpUntilTime(startedAt + kGrace + 1s);
    const double onHeadset = gainOn("headset", 800ms);
    RecordProperty("headset_gain_db", std::to_string(onHeadset));
    EXPECT_NEAR(onHeadset, equalizedGainDB(), 0.5) << "not equalized on the headset 1 s after the grace";
    EXPECT_EQ(controller.path.diagnostics().rfind("Headset", 0), 0u) << controller.path.diagnostics();
}

// This process's command as the server sees it: the first word of its command line.
std::string ownCommand() {
    std::ifstream cmdline("/proc/self/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    return first;
}

TEST_F(ControllerSystemTest, AServerThatRefusesUsGivesThePermissionStatusOnTheSingleDevicePathOnly) {
    disconnectObserver(); // this process is refused from here on
    server().restartRefusing(ownCommand());
    graph::install(std::make_shared<PipeWireGraph>());

    test::Equalizer& single = freshEqualizer();
    single.path.setRunning(true);
    EXPECT_TRUE(pumpUntil([&] { return std::holds_alternative<EQStatus::PermissionDenied>(single.path.status()); }, 5s))
        << "the status is not the permission status";
    EXPECT_FALSE(single.path.isRunning());

    // The buffered path keeps a refusal a plain failure, said in the user's words.
    SettingsStore::setBool(EQSettings::Key::bufferedMode, true);
    test::Equalizer& buffered = freshEqualizer();
    buffered.path.setRunning(true);
    EXPECT_TRUE(pumpUntil([&] { return std::holds_alternative<EQStatus::Failed>(buffered.path.status()); }, 5s));
    if (const auto* failed = std::get_if<EQStatus::Failed>(&buffered.path.status())) {
        EXPECT_EQ(failed->message, "Couldn't read the default output device: the sound server refused (Permission denied)");
    }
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
    ASSERT_TRUE(PipeWireTestGraph::waitForStreamTarget(*observer, stream->id));

    app->signal(SIGKILL);
    EXPECT_EQ(app->waitFor(5s), 128 + SIGKILL);
    ASSERT_TRUE(registry->waitUntil([&] { return !tapPresent(); }, 5s));
    EXPECT_TRUE(PipeWireTestGraph::waitForStreamTarget(*observer, stream->id, true, 0ms)) << "nothing left to clear";

    SettingsStore::setBool(EQSettings::Key::eqEnabled, false);
    SettingsStore::flush();
    auto again = startApp(false);
    EXPECT_TRUE(PipeWireTestGraph::waitForStreamTarget(*observer, stream->id, false, 10s))
        << "the killed app's target is still set";
    EXPECT_FALSE(tapPresent());
    // The session manager relinks it a moment later.
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, speakers()));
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
    expectEqualizedWithinFiveSecondsOf(returnedAt, "equalized_after_return_s");
}

// The session manager back 2.5 s after PipeWire, twice: each time the path waits for the default
// device, on for the settings and the bus meanwhile, and is equalized within 5 s of its return.
TEST_F(ControllerSystemTest, ASessionManagerBackLateAfterEachOfTwoRestartsIsEqualizedAgainWithinFiveSeconds) {
    test::Equalizer& controller = startController();
    auto player = playLongTone();
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + 500ms));
    disconnectObserver();
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        player.reset();
        server().stop();
        server().startDaemon();
        player = playLongTone();
        pumpFor(2500ms);
        EXPECT_FALSE(controller.path.isRunning());
        EXPECT_TRUE(controller.path.isWaitingForSoundServer()) << "status: " << describeStatus(controller);
        EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));
        server().startSessionManager();
        expectEqualizedWithinFiveSecondsOf(std::chrono::steady_clock::now(),
                                           "equalized_after_return_" + std::to_string(restart) + "_s");
        pumpFor(5s);
    }
    connectObserver();
}

// Without PipeWire the status says what is missing, and PipeWire starting later is equalized.
TEST_F(ControllerSystemTest, WithoutPipeWireTheStatusSaysWhatRunsInsteadAndPipeWireStartingLaterIsEqualized) {
    disconnectObserver();
    server().stop();
    const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::remove(runtime / "pipewire-0");
    graph::install(std::make_shared<PipeWireGraph>());
    test::Equalizer& controller = freshEqualizer();
    controller.path.setRunning(true);
    const auto failedWith = [&](const std::string& message) {
        const auto* failed = std::get_if<EQStatus::Failed>(&controller.path.status());
        return failed && failed->message == message;
    };
    EXPECT_TRUE(pumpUntil([&] { return failedWith("TOLVO needs PipeWire \u2014 no sound server runs in this session"); }, 5s))
        << describeStatus(controller);
    {
        const UnixListener pulse(runtime / "pulse" / "native");
        controller.path.setRunning(true); // asks again
        EXPECT_TRUE(pumpUntil([&] { return failedWith("TOLVO needs PipeWire \u2014 this session's sound server is PulseAudio"); }, 5s))
            << describeStatus(controller);
    }
    EXPECT_TRUE(controller.path.isWaitingForSoundServer());

    server().start();
    const auto returnedAt = std::chrono::steady_clock::now();
    auto player = playLongTone();
    expectEqualizedWithinFiveSecondsOf(returnedAt, "equalized_after_start_s");
    connectObserver();
}

// ---- what the monitor takes for a fault, and storms of changes ----

class MonitorSystemTest : public ControllerSystemTest {
protected:
    std::vector<std::string> tracesContaining(const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& line : traces.lines())
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }
    // Pumps the event loop until the child exits.
    static void pumpUntilExited(ChildProcess& child) {
        pumpUntil([&] { return child.waitFor(0ms).has_value(); }, 90s);
    }
    std::optional<PipeWireNode> tapNode() const {
        for (const PipeWireNode& node : registry->nodes())
            if (node.description == "TOLVO System Tap") return node;
        return std::nullopt;
    }
    // A long tone whose stream the tap took a second ago.
    struct TappedTone {
        std::unique_ptr<ChildProcess> player;
        PipeWireNode stream;
        PipeWireNode tap;
    };
    std::optional<TappedTone> playIntoTheTap() {
        TappedTone tone{playLongTone(), {}, {}};
        const auto stream = PipeWireTestGraph::waitForStreamOf(*registry, tone.player->pid());
        const auto tap = tapNode();
        if (!stream || !tap || !PipeWireTestGraph::waitForLinked(*registry, stream->id, tap->id)) return std::nullopt;
        tone.stream = *stream;
        tone.tap = *tap;
        pumpFor(1s);
        return tone;
    }
    // The nodes `stream` plays into besides the tap, by name: a direct link plays it twice.
    std::string peersBesideTheTap(uint32_t stream) const {
        const std::optional<PipeWireNode> tap = tapNode();
        std::set<std::string> peers;
        for (const PipeWireLink& link : registry->links()) {
            if (link.outputNode != stream || (tap && link.inputNode == tap->id)) continue;
            const std::optional<PipeWireNode> peer = registry->node(link.inputNode);
            peers.insert(peer ? peer->name : std::to_string(link.inputNode));
        }
        std::string names;
        for (const std::string& name : peers) names += (names.empty() ? "" : ", ") + name;
        return names;
    }
    // Removes the links from node `from` into node `to`, as someone else might, and waits until
    // they are gone.
    void cutLinks(uint32_t from, uint32_t to) {
        for (const PipeWireLink& link : registry->links())
            if (link.outputNode == from && link.inputNode == to)
                ChildProcess::run({"pw-cli", "destroy", std::to_string(link.id)});
        ASSERT_TRUE(PipeWireTestGraph::waitForLinked(*registry, from, to, false));
    }
    // The equalizer is on, stored on, and the tone is equalized on `sink` at `rate`.
    void expectEqualizedOn(test::Equalizer& controller, const std::string& sink, double rate = 48000) {
        EXPECT_TRUE(controller.path.isRunning());
        EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));
        EXPECT_THAT(tracesContaining("giving up"), ::testing::IsEmpty());
        const double gain = gainOn(sink);
        RecordProperty(sink + "_gain_db", std::to_string(gain));
        EXPECT_NEAR(gain, expectedGainDB(kToneHz, bandsWithGains(kGains), 0, rate), 0.5)
            << "not equalized on " << sink << "; path: " << controller.path.diagnostics();
    }

    TraceRecorder traces;
};

TEST_F(MonitorSystemTest, ATonePauseAndAMinuteOfZerosKeepTheEqualizerOnWithNoRestartAndNothingStored) {
    test::Equalizer& controller = startController();
    auto tone = play(makeTone("short.wav", kToneHz, 2, kToneDB));
    pumpUntilExited(*tone);
    pumpFor(3s); // nothing plays: the path suspends
    EXPECT_EQ(tracesContaining("IOProc layout — in 2 buf / 1 ch / ").size(), 1u)
        << "the first cycle's layout, written by the monitor while the path runs";
    const auto zerosFile = scratch("zeros.wav");
    Recording{48000, 2, std::vector<float>(std::size_t{60} * 48000 * 2, 0.0F)}.write(zerosFile);
    auto zeros = play(zerosFile);
    pumpUntilExited(*zeros);

    EXPECT_THAT(tracesContaining("restarting"), ::testing::IsEmpty());
    EXPECT_THAT(tracesContaining("setRunning(false)"), ::testing::IsEmpty()) << "turned off";
    auto after = playLongTone();
    pumpFor(500ms);
    expectEqualizedOn(controller, "speakers");
}

// Nothing plays: the path suspends and the monitor sleeps, writing nothing. A player wakes it.
TEST_F(MonitorSystemTest, TheMonitorSleepsWhileNothingPlaysAndAPlayerWakesItAtOnce) {
    test::Equalizer& controller = startController();
    EXPECT_TRUE(pumpUntil([&] { return !tracesContaining("monitor paused").empty(); }, 5s)) << "it never slept";
    const std::size_t statistics = tracesContaining("frames ").size();
    pumpFor(3s);
    EXPECT_EQ(tracesContaining("frames ").size(), statistics) << "a statistics line while nothing plays";
    EXPECT_TRUE(std::holds_alternative<EQStatus::Idle>(controller.path.status()));

    auto tone = playLongTone();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpUntil([&] { return std::holds_alternative<EQStatus::Capturing>(controller.path.status()); }, 3s));
    RecordProperty("capturing_after_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started).count()));
    EXPECT_LE(std::chrono::steady_clock::now() - started, 1500ms) << "woken late";
    EXPECT_THAT(tracesContaining("monitor resumed"), ::testing::SizeIs(1));
    EXPECT_GT(tracesContaining("frames ").size(), statistics);
    expectEqualizedOn(controller, "speakers");
}

// Each player starts on a path suspended for 1.5 s; every 10 ms of it from its first must be
// equalized: neither un-equalized nor silent while the path wakes or moves.
TEST_F(MonitorSystemTest, PlayersStartedAfterSilenceAreEqualizedFromTheirFirstTenMilliseconds) {
    constexpr int kPlayers = 25;
    constexpr std::size_t kWindow = 480;
    constexpr std::size_t kChecked = 20; // the first 200 ms of each
    test::Equalizer& controller = startController();
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace));
    const auto toneFile = makeTone("burst.wav", kToneHz, 0.4, kToneDB);
    const auto file = scratch("bursts.wav");
    auto recorder = record(file);
    for (int i = 0; i < kPlayers; ++i) {
        pumpFor(1500ms);
        auto player = play(toneFile);
        pumpUntilExited(*player);
    }
    pumpFor(200ms);
    stopRecording(*recorder);
    EXPECT_THAT(tracesContaining("restarting"), ::testing::IsEmpty());
    EXPECT_TRUE(controller.path.isRunning());

    const std::vector<float> left = Recording::read(file).channel(0);
    const double expected = equalizedGainDB();
    // A burst begins at the first loud sample after half a second of quiet.
    constexpr float kLoud = 1e-2F;
    std::vector<std::size_t> bursts;
    std::size_t quiet = 24000;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::fabs(left[i]) < kLoud) {
            ++quiet;
            continue;
        }
        if (quiet >= 24000) bursts.push_back(i);
        quiet = 0;
    }
    std::ostringstream failures;
    for (std::size_t b = 0; b < bursts.size(); ++b) {
        for (std::size_t w = 0; w < kChecked && bursts[b] + (w + 1) * kWindow <= left.size(); ++w) {
            const auto from = left.begin() + std::ptrdiff_t(bursts[b] + w * kWindow);
            const std::vector<float> part(from, from + std::ptrdiff_t(kWindow));
            const double gain = levelDB(amplitudeAt(part, 48000, kToneHz), std::pow(10.0, kToneDB / 20));
            if (std::fabs(gain - expected) > 1.5) failures << "player " << b + 1 << " at " << w * 10 << " ms: " << gain << " dB; ";
        }
    }
    EXPECT_EQ(bursts.size(), std::size_t{kPlayers});
    EXPECT_TRUE(failures.str().empty()) << failures.str();
}

// The session manager does not make links it still counts as its own again: the monitor joins the
// stream to the tap itself when it refreshes.
TEST_F(MonitorSystemTest, AStreamWhoseLinkIntoTheTapIsRemovedIsEqualizedAgainWithinTheRefreshTime) {
    test::Equalizer& controller = startController();
    const auto tone = playIntoTheTap();
    ASSERT_TRUE(tone) << "the tap did not take the tone";
    const PipeWireNode& stream = tone->stream;
    const PipeWireNode& tap = tone->tap;
    ASSERT_NO_FATAL_FAILURE(cutLinks(stream.id, tap.id));
    const auto removedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpUntil([&] { return PipeWireTestGraph::linked(*registry, stream.id, tap.id); }, 4s))
        << "the stream was not joined to the tap again";
    RecordProperty("joined_again_after_s",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - removedAt).count()));
    EXPECT_EQ(tracesContaining("refreshed in place").size(), 1u);
    EXPECT_THAT(tracesContaining("restarting"), ::testing::IsEmpty());
    expectEqualizedOn(controller, "speakers");
}

// A stream that reaches the speakers past the tap as well plays twice, equalized and not: the
// monitor points it at the tap again and removes the links past it.
TEST_F(MonitorSystemTest, AStreamLinkedPastTheTapToTheSpeakersIsLeftInTheTapAloneWithinTheRefreshTime) {
    test::Equalizer& controller = startController();
    const auto tone = playIntoTheTap();
    ASSERT_TRUE(tone) << "the tap did not take the tone";
    const PipeWireNode& stream = tone->stream;
    const PipeWireNode& tap = tone->tap;

    PipeWirePortLinker stray(*observer, *registry, false);
    stray.connect(stream.id, false, speakers());
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream.id, speakers()));
    const auto linkedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpUntil([&] { return !PipeWireTestGraph::linked(*registry, stream.id, speakers()); }, 5s))
        << "the link past the tap stayed";
    RecordProperty("removed_after_s",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - linkedAt).count()));
    EXPECT_EQ(peersBesideTheTap(stream.id), "");
    EXPECT_TRUE(PipeWireTestGraph::linked(*registry, stream.id, tap.id));
    EXPECT_THAT(tracesContaining("restarting"), ::testing::IsEmpty());
    expectEqualizedOn(controller, "speakers");
}

// The links we made into the tap go with the stream when its application is left alone: it is then
// heard once, untouched, rather than also through the equalizer.
TEST_F(MonitorSystemTest, AStreamWeJoinedToTheTapLeavesItWhenItsApplicationIsLeftAlone) {
    test::Equalizer& controller = startController();
    const auto tone = playIntoTheTap();
    ASSERT_TRUE(tone) << "the tap did not take the tone";
    const PipeWireNode& stream = tone->stream;
    const PipeWireNode& tap = tone->tap;
    ASSERT_NO_FATAL_FAILURE(cutLinks(stream.id, tap.id));
    ASSERT_TRUE(pumpUntil([&] { return PipeWireTestGraph::linked(*registry, stream.id, tap.id); }, 4s));

    ASSERT_TRUE(controller.model.setExcluded("pw-cat", true)); // what pw-play runs as
    EXPECT_TRUE(pumpUntil([&] { return PipeWireTestGraph::linked(*registry, stream.id, speakers()); }, 4s));
    EXPECT_TRUE(pumpUntil([&] { return !PipeWireTestGraph::linked(*registry, stream.id, tap.id); }, 4s));
    pumpFor(1s);
    EXPECT_FALSE(PipeWireTestGraph::linked(*registry, stream.id, tap.id));
    EXPECT_NEAR(gainOn("speakers"), 0.0, 0.3) << "not heard once and untouched";
}

TEST_F(MonitorSystemTest, SixRateChangesInThreeSecondsEndEqualizedAtTheLastRate) {
    test::Equalizer& controller = startController();
    auto player = playLongTone();
    pumpFor(1s);
    for (const unsigned rate : {44100u, 96000u, 48000u, 96000u, 48000u, 44100u}) {
        server().forceRate(rate);
        pumpFor(500ms);
    }
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + 2s));
    EXPECT_EQ(controller.path.diagnostics(), "Speakers · 44 kHz");
    expectEqualizedOn(controller, "speakers", 44100);
}

// A headset plugged and unplugged every 4 s for 30 s, then plugged and unplugged, and then the
// default flipped, 30 times each at 0.2 to 1 s: every storm ends equalized on the current default.
TEST_F(MonitorSystemTest, StormsOfDeviceChangesEndEqualizedOnTheCurrentDefault) {
    test::Equalizer& controller = startController();
    // The storms take some 90 s, and longer on a loaded machine, where each device change waits
    // longer for the server: the tone outlasts them with room to spare.
    auto player = playLongTone(200);
    pumpFor(1s);
    for (int change = 0; change < 8; ++change) {
        if (change % 2 == 0) {
            server().addHeadset();
            server().setDefaultSink("headset");
        } else {
            server().removeHeadset();
        }
        pumpFor(4s);
    }
    const auto stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
    ASSERT_TRUE(stream);
    expectEqualizedOn(controller, "speakers");
    EXPECT_EQ(controller.path.diagnostics().rfind("Speakers", 0), 0u) << controller.path.diagnostics();
    EXPECT_EQ(peersBesideTheTap(stream->id), "");

    std::minstd_rand random(9);
    const auto aWhile = [&] { return std::chrono::milliseconds(200 + random() % 800); };
    for (int change = 0; change < 30; ++change) {
        if (change % 2 == 0) {
            server().addHeadset();
            server().setDefaultSink("headset");
        } else {
            server().removeHeadset();
        }
        pumpFor(aWhile());
    }
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + 3s));
    expectEqualizedOn(controller, "speakers");
    EXPECT_EQ(controller.path.diagnostics().rfind("Speakers", 0), 0u) << controller.path.diagnostics();
    EXPECT_EQ(peersBesideTheTap(stream->id), "");

    server().addHeadset();
    std::string current = "speakers";
    for (int flip = 0; flip < 30; ++flip) {
        current = current == "speakers" ? "headset" : "speakers";
        server().setDefaultSink(current);
        pumpFor(aWhile());
    }
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + 3s));
    RecordProperty("rebuilds", std::to_string(tracesContaining("rebuilding").size()));
    expectEqualizedOn(controller, current);
    EXPECT_EQ(controller.path.diagnostics().rfind(current == "headset" ? "Headset" : "Speakers", 0), 0u)
        << controller.path.diagnostics();
    EXPECT_EQ(peersBesideTheTap(stream->id), "");
}

// Killed and started again at once, ten times 2 s apart, while a player plays (it goes with each
// server and comes back with the next).
TEST_F(MonitorSystemTest, TenServerRestartsTwoSecondsApartEndEqualized) {
    test::Equalizer& controller = startController();
    auto player = playLongTone();
    pumpFor(1s);
    disconnectObserver();
    for (int restart = 0; restart < 10; ++restart) {
        player.reset();
        server().stop();
        server().start();
        player = playLongTone();
        pumpFor(2s);
    }
    connectObserver();
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + 4s));
    expectEqualizedOn(controller, "speakers");
}

// The same with the session manager back a second after PipeWire each time: every start in between
// finds no default device, and none of them spends the failure budget.
TEST_F(MonitorSystemTest, TenServerRestartsTwoSecondsApartWithTheSessionManagerLateEndEqualized) {
    test::Equalizer& controller = startController();
    auto player = playLongTone();
    pumpFor(1s);
    disconnectObserver();
    for (int restart = 0; restart < 10; ++restart) {
        player.reset();
        server().stop();
        server().startDaemon();
        player = playLongTone();
        pumpFor(1s);
        server().startSessionManager();
        pumpFor(2s);
    }
    connectObserver();
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + 2s));
    expectEqualizedOn(controller, "speakers");
}

// Five switches of the default output, one every 3.5 s (past the 3 s a path ignores changes after
// its start), at the graph's own quantum (2048 frames with the player's latency) and at 512: the
// sound moves with no frame unequalized on either device, no fade, and no hole longer than the one
// cycle the server loses as it rearranges the graph (a stream that the session manager moves loses
// it as well), which at 512 frames is under 20 ms. A rebuild was silent for 40-110 ms and 6 dB
// down for up to 230 ms.
TEST_F(ControllerSystemTest, SwitchingTheDefaultOutputMovesTheSoundWithNothingUnequalizedAndNoGap) {
    // A deep cut at the tone: any unequalized frame is 24 dB too loud.
    EQSettings::saveGains(bandsWithGains({0, 0, 0, -24, 0}));
    const double equalized = expectedGainDB(kToneHz, bandsWithGains({0, 0, 0, -24, 0}), 0, 48000);
    server().addHeadset();
    ASSERT_TRUE(registry->waitUntil([&] { return registry->nodeNamed("headset").has_value(); }, 2s));
    test::Equalizer& controller = startController();
    auto player = playLongTone(60);
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + 500ms));

    const char* const order[] = {"headset", "speakers", "headset", "speakers", "headset"};
    constexpr std::int64_t kBlockNanos = ToneTimeline::kBlock * 1'000'000'000LL / 48000;
    const struct {
        unsigned quantum; // 0: the graph's own
        double limitMs;   // 0: one cycle, and the block the holes are measured in
    } rounds[] = {{0, 0}, {512, 20}};
    for (const auto& round : rounds) {
        SCOPED_TRACE("quantum " + std::to_string(round.quantum));
        server().forceQuantum(round.quantum);
        ToneTimeline onSpeakers(*observer, *registry, speakers(), kToneHz, kToneDB);
        ToneTimeline onHeadset(*observer, *registry, registry->nodeNamed("headset")->id, kToneHz, kToneDB);
        pumpFor(1500ms);
        std::vector<std::int64_t> switchedAt;
        for (const char* sink : order) {
            switchedAt.push_back(monotonicNanos());
            server().setDefaultSink(sink);
            pumpFor(3500ms);
            EXPECT_EQ(controller.path.diagnostics().rfind(sink[0] == 'h' ? "Headset" : "Speakers", 0), 0u)
                << controller.path.diagnostics();
        }
        const auto speakerBlocks = onSpeakers.blocks();
        const auto headsetBlocks = onHeadset.blocks();

        // Unequalized time on either device.
        int unequalizedBlocks = 0;
        for (const auto* blocks : {&speakerBlocks, &headsetBlocks})
            for (const auto& b : *blocks)
                if (b.gainDB > equalized + 12) ++unequalizedBlocks;

        // The holes: around each switch, from half a second before it to the next one, the longest
        // stretch in which neither device plays the tone at `floorDB` under its equalized level or
        // louder. 30 dB under it is silence; 6 dB under it, a dip a listener hears.
        const auto longestHoles = [&](double floorDB) {
            std::vector<std::int64_t> playing;
            for (const auto* blocks : {&speakerBlocks, &headsetBlocks})
                for (const auto& b : *blocks)
                    if (b.gainDB > equalized - floorDB) playing.push_back(b.nanos);
            std::sort(playing.begin(), playing.end());
            std::vector<double> holesMs;
            for (std::size_t i = 0; i < switchedAt.size(); ++i) {
                const std::int64_t from = switchedAt[i] - 500'000'000;
                const std::int64_t to = i + 1 < switchedAt.size() ? switchedAt[i + 1] : switchedAt[i] + 3'000'000'000LL;
                std::int64_t soundUntil = from;
                std::int64_t longest = 0;
                for (const std::int64_t at : playing) {
                    if (at + kBlockNanos <= from || at >= to) continue;
                    longest = std::max(longest, at - soundUntil);
                    soundUntil = std::max(soundUntil, at + kBlockNanos);
                }
                holesMs.push_back(double(std::max(longest, to - soundUntil)) / 1e6);
            }
            return holesMs;
        };
        const auto describe = [&](const std::vector<double>& holesMs) {
            std::ostringstream text;
            for (std::size_t i = 0; i < holesMs.size(); ++i) text << order[i] << " " << holesMs[i] << " ms; ";
            return text.str();
        };
        const std::vector<double> silences = longestHoles(30);
        const std::vector<double> dips = longestHoles(6);
        const double longestGapMs = *std::max_element(silences.begin(), silences.end());
        const double longestDipMs = *std::max_element(dips.begin(), dips.end());
        const double limitMs =
            round.limitMs > 0
                ? round.limitMs
                : double(std::max(onSpeakers.longestCycleNanos(), onHeadset.longestCycleNanos()) + kBlockNanos) / 1e6;
        const std::string at = round.quantum ? std::to_string(round.quantum) : std::string("own");
        RecordProperty("unequalized_ms_at_" + at, std::to_string(unequalizedBlocks * 10));
        RecordProperty("silent_gaps_at_" + at, describe(silences));
        RecordProperty("dips_at_" + at, describe(dips));
        EXPECT_EQ(unequalizedBlocks, 0) << "unequalized sound reached a device during a switch";
        EXPECT_LE(longestGapMs, limitMs) << "silences around the switches: " << describe(silences);
        EXPECT_LE(longestDipMs, limitMs) << "dips of 6 dB around the switches: " << describe(dips);
    }
    server().forceQuantum(0);
}

// The session manager does not link again a stream whose links it lost without noticing: after
// turning off, such a stream is linked to the default device by us.
TEST_F(MonitorSystemTest, AStreamLeftOnNoDeviceAfterTurningOffIsLinkedToTheDefault) {
    test::Equalizer& controller = startController();
    auto player = playLongTone();
    const auto stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
    ASSERT_TRUE(stream);
    pumpFor(1s);
    controller.path.setRunning(false);
    ASSERT_TRUE(pumpUntil(
        [&] { return !controller.path.isRunning() && PipeWireTestGraph::linked(*registry, stream->id, speakers()); }, 2s));
    // The stream's links may still be arriving a port at a time: destroyed until none is left.
    const auto unlinked = [&] {
        for (const PipeWireLink& link : registry->links())
            if (link.outputNode == stream->id) ChildProcess::run({"pw-cli", "destroy", std::to_string(link.id)});
        return PipeWireTestGraph::waitForLinked(*registry, stream->id, speakers(), false, 1s);
    };
    bool gone = false;
    for (int attempt = 0; attempt < 5 && !gone; ++attempt) gone = unlinked();
    ASSERT_TRUE(gone);

    EXPECT_TRUE(pumpUntil([&] { return PipeWireTestGraph::linked(*registry, stream->id, speakers()); }, 2s))
        << "the stream was left on no device";
    EXPECT_EQ(tracesContaining("handing them to the default device").size(), 1u);
    const double gain = gainOn("speakers");
    RecordProperty("handed_back_gain_db", std::to_string(gain));
    EXPECT_NEAR(gain, 0.0, 0.5) << "not playing untouched on the speakers";
}

// Every start and stop goes through the coordinator as the switch's would, on the real server, with
// a player on while the headset is plugged, made the default, handed back and unplugged between
// them, and the server restarted every 40 cycles. Every request settles, nothing hangs, nothing of ours is
// left after the last stop, and the path still equalizes at the end.
TEST_F(ControllerSystemTest, TwoHundredStartsAndStopsThroughDeviceChangesAndServerRestartsNeverHang) {
    constexpr int kCycles = 200;
    // WirePlumber 0.4.13 was seen to exit silently after some 60 to 80 starts and stops against
    // one server; the server is restarted before that.
    constexpr int kServerLife = 40;
    std::atomic<int> cycle{0};
    std::atomic<const char*> step{"installing"};
    const HangWatchdog watchdog(150s, [&] {
        return "cycle " + std::to_string(cycle.load()) + " of " + std::to_string(kCycles) + ", " + step.load();
    });

    graph::install(std::make_shared<PipeWireGraph>());
    test::Equalizer& controller = freshEqualizer();
    const auto tone = makeTone("long-tone.wav", kToneHz, 120, kToneDB);
    auto player = play(tone);
    const auto off = [&] { return !controller.path.isRunning() && std::holds_alternative<EQStatus::Off>(controller.path.status()); };
    const auto settledOn = [&] {
        return controller.path.isRunning() || std::holds_alternative<EQStatus::Failed>(controller.path.status());
    };

    int failedStarts = 0;
    int unconfirmedChanges = 0;
    for (int i = 0; i < kCycles; ++i) {
        cycle = i;
        step = "turning on";
        controller.path.setRunning(true);
        ASSERT_TRUE(pumpUntil(settledOn, 10s)) << "cycle " << i << ": a start did not settle";
        if (!controller.path.isRunning()) ++failedStarts;

        step = "changing devices";
        try {
            switch (i % kServerLife) {
            case 5: server().addHeadset(); break;
            case 10:
            case 20: server().setDefaultSink("headset"); break;
            case 15:
            case 25: server().setDefaultSink("speakers"); break;
            case 30: server().removeHeadset(); break;
            default: break;
            }
        } catch (const std::runtime_error&) {
            ++unconfirmedChanges; // the session manager settled on another default than asked: still a change
        }
        if (i % kServerLife == kServerLife - 1 && i + 1 < kCycles) {
            step = "restarting the server";
            disconnectObserver();
            player.reset();
            server().stop();
            pumpFor(200ms);
            server().start();
            connectObserver();
            player = play(tone);
        }

        step = "turning off";
        controller.path.setRunning(false);
        ASSERT_TRUE(pumpUntil(off, 10s)) << "cycle " << i << ": a stop did not settle";
    }
    RecordProperty("failed_starts", std::to_string(failedStarts));
    RecordProperty("unconfirmed_device_changes", std::to_string(unconfirmedChanges));
    // Only the starts that met the server coming back may fail.
    EXPECT_LE(failedStarts, 4);

    step = "checking the last stop";
    EXPECT_TRUE(registry->waitUntil([&] { return !PipeWireTestGraph::anyTolvoNodeOrLink(*registry); }, 5s))
        << "a node or link of ours outlived the last stop";

    step = "equalizing once more";
    controller.path.setRunning(true);
    ASSERT_TRUE(pumpUntil([&] { return controller.path.isRunning(); }, 10s));
    pumpFor(500ms);
    const double gain = gainOn("speakers", 800ms);
    RecordProperty("final_gain_db", std::to_string(gain));
    EXPECT_NEAR(gain, equalizedGainDB(), 0.5);
    step = "tearing down";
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

    test::Equalizer& controller = startController();
    controller.model.setPerDeviceEQ(true);
    controller.model.apply(rock);
    const auto file = scratch("probes.wav");
    Recording::tones(probes, kProbeAmplitude, 60).write(file);
    auto player = play(file);
    server().addHeadset();

    auto startedAt = std::chrono::steady_clock::now();
    const auto switchTo = [&](const std::string& sink, const EQPreset& curve) {
        SCOPED_TRACE(sink);
        pumpUntilTime(startedAt + kGrace + 300ms);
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
    controller.model.apply(vocal);
    switchTo("speakers", rock);
    switchTo("headset", vocal);
    switchTo("speakers", rock);
}

// The speakers' curve was set before EQ PER DEVICE went on and never changed since; a headset
// plugged meanwhile and set to Vocal leaves it alone: after the unplug the speakers play it again.
TEST_F(ControllerSystemTest, AnOutputSetUpWhileAnotherPlaysDoesNotTakeItsCurve) {
    test::Equalizer& controller = startController();
    auto player = playLongTone();
    controller.model.setPerDeviceEQ(true);
    const auto startedAt = std::chrono::steady_clock::now();
    server().addHeadset();
    pumpUntilTime(startedAt + kGrace + 300ms);
    server().setDefaultSink("headset");
    const auto switchedAt = std::chrono::steady_clock::now();
    const auto playsOn = [&](const char* output) { return controller.path.diagnostics().rfind(output, 0) == 0; };
    ASSERT_TRUE(pumpUntil([&] { return playsOn("Headset"); }, 10s)) << controller.path.diagnostics();
    const EQPreset vocal = *EQPresets::named("Vocal");
    controller.model.apply(vocal);

    pumpUntilTime(switchedAt + kGrace + 500ms);
    server().removeHeadset();
    ASSERT_TRUE(pumpUntil([&] { return playsOn("Speakers"); }, 10s)) << controller.path.diagnostics();
    pumpFor(500ms);
    const double back = gainOn("speakers");
    RecordProperty("back_on_speakers_gain_db", std::to_string(back));
    EXPECT_NEAR(back, equalizedGainDB(), 0.5) << "the speakers did not get their own curve back";

    const QJsonObject profiles = SettingsStore::value(EQSettings::Key::deviceProfiles).toObject();
    const auto gainsOf = [&](const char* output) {
        std::vector<double> gains;
        for (const QJsonValue& gain : profiles.value(output).toObject().value("bandGains").toArray())
            gains.push_back(gain.toDouble());
        return gains;
    };
    EXPECT_EQ(gainsOf("speakers"), kGains);
    EXPECT_EQ(gainsOf("headset"), vocal.gains);
}
