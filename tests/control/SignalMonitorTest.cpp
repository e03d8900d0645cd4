#include "control/SignalMonitor.h"

#include "audio/graph/AudioGraph.h"
#include "VirtualAudioSystem.h"
#include "runtime/Clock.h"
#include "runtime/DeterministicMainLoop.h"

#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "TraceRecorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <clocale>
#include <functional>
#include <string>
#include <vector>

using namespace tolvo;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

namespace {

// The monitor's owner: hands out the figures a test sets and writes down what it is asked.
class FakeHost final : public SignalMonitor::Host {
public:
    std::optional<SignalMonitor::Figures> figures = SignalMonitor::Figures{};
    bool buffered = false;
    bool refreshWorks = true;
    Strings asked;
    std::vector<std::function<void()>> pendingRebuilds;
    // When true, done runs inside rebuild, so the rebuild is over before the request returns. When
    // false, done is kept in pendingRebuilds and the rebuild stays under way until the test calls
    // it.
    bool completeRebuilds = true;

    std::optional<SignalMonitor::Figures> readFigures() override { return figures; }
    bool runsBuffered() const override { return buffered; }
    bool refreshTap() override {
        asked.push_back("refreshTap");
        return refreshWorks;
    }
    void showCapturing(float, std::int64_t) override { asked.push_back("capturing"); }
    void showIdle() override { asked.push_back("idle"); }
    void permissionMissing() override { asked.push_back("permissionMissing"); }
    void rebuild(AudioLifecycleTrigger trigger, std::function<void()> done) override {
        // Only the wedged trigger gets its own label; any other trigger is recorded as a plain
        // rebuild.
        asked.push_back(trigger == AudioLifecycleTrigger::tapWedged ? "rebuild(tapWedged)" : "rebuild");
        if (completeRebuilds)
            done();
        else
            pendingRebuilds.push_back(std::move(done));
    }
    void giveUp() override { asked.push_back("giveUp"); }
};

// Figures for one second in which cycles ran. With a peak of 0 the path is alive but carries
// zeros, which the monitor must treat differently from noCycles, where the path itself has
// stopped.
SignalMonitor::Figures flowing(float peak) {
    SignalMonitor::Figures figures;
    figures.frames = 48000;
    figures.peak = peak;
    figures.callbacks = 94;
    return figures;
}

const SignalMonitor::Figures noCycles{};

// A simulated machine with one other process and a tap of ours that takes it, a manual clock, and
// the monitor with a fake owner.
class SignalMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph::install(system);
        speakers = system->addOutputDevice("speakers", "Speakers", 48000);
        system->setDefaultOutputDevice(speakers);
        player = system->addProcess(4242, "org.example.player");
        const graph::Result<graph::CaptureSinkId> created =
            system->createCaptureSink({graph::CaptureSelection::Kind::allExcept, {system->ownProcess()}, {}});
        ASSERT_TRUE(created);
        tap = *created;
    }
    void TearDown() override { graph::install(nullptr); }

    // Polls once a simulated second later with these figures.
    void pollWith(const SignalMonitor::Figures& figures, int times = 1) {
        for (int i = 0; i < times; ++i) {
            // The order matters: the figures must be in place and the second must have passed
            // before poll reads both. The durations in the restart traces thus equal the number of
            // bad polls in a row.
            host.figures = figures;
            clock.advance(1s);
            monitor.poll();
        }
    }

    // Our equalizer node from the capture sink to the speakers, running.
    void runPathOnSpeakers() {
        const graph::Result<graph::EqualizerNodeId> created =
            system->createEqualizerNode({"TOLVO Output", tap, std::string("speakers")});
        ASSERT_TRUE(created);
        node = *created;
        ASSERT_TRUE(system->setProcess(node, [](auto&&...) {}));
        ASSERT_TRUE(system->start(node));
    }

    Strings tracesContaining(const std::string& part) const {
        Strings found;
        for (const auto& line : traces.lines())
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    ManualClock clock;
    ScopedClock scopedClock{clock};
    DeterministicMainLoop loop;
    std::shared_ptr<VirtualAudioSystem> system = std::make_shared<VirtualAudioSystem>();
    graph::NodeId speakers = 0;
    graph::NodeId player = 0;
    graph::NodeId tap = 0;
    graph::EqualizerNodeId node = 0;
    FakeHost host;
    SignalMonitor monitor{host};
    test::TraceRecorder traces;
};

// ---- where a tap cannot go silent while its sources play ----

class PathThatCannotGoSilentTest : public SignalMonitorTest {
protected:
    void SetUp() override {
        SignalMonitorTest::SetUp();
        system->setPlaying(player, true);
        monitor.prime();
    }
};

// Silence that is the applications' own: a stream of zeros, a pause with the path suspended, a
// path that wakes a second after a player started.
TEST_F(PathThatCannotGoSilentTest, ZerosPausesAndWakingPathsAreNoFault) {
    pollWith(flowing(0), 30);
    system->setPlaying(player, false);
    // Ten seconds without cycles are far beyond the restart limit, and are accepted only because
    // the player is paused.
    pollWith(noCycles, 10);
    system->setPlaying(player, true);
    // Each empty second stays below the two-second limit and the sound after it clears the
    // history, so the five gaps never add up to a restart.
    for (int i = 0; i < 5; ++i) {
        pollWith(noCycles);
        pollWith(flowing(0.2F));
    }
    EXPECT_THAT(tracesContaining("restarting"), IsEmpty());
    EXPECT_THAT(tracesContaining("refreshed"), IsEmpty());
    // The 45 are 30 polls of zeros, 10 during the pause and 5 empty ones in the loop; the 5 polls
    // with sound are the capturing ones.
    EXPECT_EQ(std::count(host.asked.begin(), host.asked.end(), "idle"), 45);
    EXPECT_EQ(std::count(host.asked.begin(), host.asked.end(), "capturing"), 5);
}

TEST_F(PathThatCannotGoSilentTest, CyclesThatStopWhileAStreamPlaysRestartAtTheSameThresholds) {
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered);
        host.buffered = buffered;
        host.asked.clear();
        traces.clear();
        monitor.prime();
        // Stops one poll short of the limit. Unbuffered, 1 empty second passes and the 2nd
        // restarts; buffered, 4 pass and the 5th restarts.
        pollWith(noCycles, buffered ? 4 : 1);
        EXPECT_THAT(tracesContaining("restarting"), IsEmpty());
        pollWith(noCycles);
        EXPECT_THAT(tracesContaining("restarting"),
                    ElementsAre(buffered ? "tap still silent after 5s — restarting" : "tap still silent after 2s — restarting"));
        EXPECT_EQ(host.asked.back(), "rebuild(tapWedged)");
        EXPECT_THAT(tracesContaining("refreshed"), IsEmpty()) << "a stalled path has nothing to join";
        pollWith(flowing(0.1F)); // sound through: the history starts again
    }
}

TEST_F(PathThatCannotGoSilentTest, AStreamThatMissesTheTapIsJoinedAgainAndRestartedWhenStillApart) {
    system->setUnlinked(player, true);
    pollWith(flowing(0));
    EXPECT_EQ(host.asked, Strings({"idle"}));
    pollWith(flowing(0));
    EXPECT_THAT(tracesContaining("refreshed"), ElementsAre("tap silent while audio plays — refreshed in place"));
    EXPECT_EQ(host.asked, Strings({"idle"})) << "the refreshing poll shows and writes nothing";
    pollWith(flowing(0.2F)); // joined: healthy again
    EXPECT_EQ(host.asked.back(), "capturing");

    system->setUnlinked(player, true);
    pollWith(flowing(0), 2); // refreshed again in the new stretch
    // Takes the stream off the tap again right after the refresh, so the refresh has not helped.
    // The third silent second then restarts instead of refreshing a second time in the same
    // stretch.
    system->setUnlinked(player, true);
    pollWith(flowing(0));
    EXPECT_THAT(tracesContaining("restarting"), ElementsAre("tap still silent after 3s — restarting"));
    EXPECT_EQ(host.asked.back(), "rebuild(tapWedged)");
    EXPECT_EQ(tracesContaining("refreshed").size(), 2u);
}

// A path suspended while nothing plays: the monitor sleeps, and a stream that starts wakes it.
TEST_F(PathThatCannotGoSilentTest, SleepsWhileNothingPlaysAndWakesWhenAStreamStarts) {
    host.figures = flowing(0.2F);
    monitor.start();
    loop.advance(3s);
    EXPECT_EQ(host.asked, Strings({"capturing", "capturing", "capturing"}));

    // Cycles that go on for a moment after the stream stopped are still watched.
    system->setPlaying(player, false);
    host.figures = flowing(0);
    loop.advance(1s);
    EXPECT_FALSE(monitor.asleep());
    host.figures = noCycles;
    loop.advance(1s);
    EXPECT_TRUE(monitor.asleep());
    EXPECT_EQ(host.asked.back(), "idle") << "the status stays idle";
    EXPECT_THAT(tracesContaining("monitor paused"),
                ElementsAre("nothing playing — monitor paused until a stream starts"));
    EXPECT_EQ(loop.timerCount(), 0u);
    const std::size_t statistics = tracesContaining("frames ").size();
    const std::size_t asked = host.asked.size();
    loop.advance(10min);
    EXPECT_EQ(tracesContaining("frames ").size(), statistics) << "no statistics line while asleep";
    EXPECT_EQ(host.asked.size(), asked);

    // Our own process starting to play is no stream to watch.
    system->setPlaying(system->ownProcess(), true);
    system->drainListenerQueues();
    loop.advance(1s);
    EXPECT_TRUE(monitor.asleep());

    system->setPlaying(player, true);
    system->drainListenerQueues();
    loop.runPending();
    EXPECT_FALSE(monitor.asleep());
    EXPECT_THAT(tracesContaining("monitor resumed"), ElementsAre("stream started — monitor resumed"));
    host.figures = flowing(0.3F);
    loop.advance(1s);
    EXPECT_EQ(host.asked.back(), "capturing") << "polled within a second of the start";
    EXPECT_EQ(tracesContaining("frames ").size(), statistics + 1);

    monitor.stop();
    system->setPlaying(player, false);
    system->setPlaying(player, true);
    system->drainListenerQueues();
    loop.advance(5s);
    EXPECT_EQ(tracesContaining("frames ").size(), statistics + 1) << "a stopped monitor is not woken";
}

// A default-device change the path missed while it started is rebuilt for even if the monitor
// slept through it.
TEST_F(PathThatCannotGoSilentTest, ANewDefaultDeviceWakesTheMonitorForAPathThatMissedIt) {
    const graph::NodeId headset = system->addOutputDevice("headset", "Headset", 48000);
    runPathOnSpeakers();
    system->setPlaying(player, false);
    host.figures = noCycles;
    monitor.start();
    loop.advance(1s);
    ASSERT_TRUE(monitor.asleep());

    system->setDefaultOutputDevice(headset);
    system->drainListenerQueues();
    loop.runPending();
    EXPECT_THAT(tracesContaining("monitor resumed"), ElementsAre("default output changed — monitor resumed"));
    loop.advance(2s);
    EXPECT_THAT(tracesContaining("rebuilding"), ElementsAre("output not on the default device — rebuilding"));
    EXPECT_EQ(host.asked.back(), "rebuild");
    (void)system->stop(node);
}

// The time asleep is neither a silent stretch nor part of the permission grace: both count from
// the stream that woke the monitor.
TEST_F(PathThatCannotGoSilentTest, AfterWakingTheGraceAndTheWatchedStretchesCountFromTheWake) {
    system->setCapturePermissionFailsSilently(true);
    system->setPlaying(player, false);
    host.figures = noCycles;
    monitor.prime();
    monitor.start();
    loop.advance(1s);
    ASSERT_TRUE(monitor.asleep());
    loop.advance(5min);

    system->setPlaying(player, true);
    system->drainListenerQueues();
    loop.runPending();
    loop.advance(1s); // the path still waking
    EXPECT_THAT(host.asked, ::testing::Not(::testing::Contains("permissionMissing")));
    EXPECT_THAT(tracesContaining("restarting"), IsEmpty());
    loop.advance(1s); // its cycles still stopped while the stream plays: wedged
    EXPECT_THAT(tracesContaining("restarting"), ElementsAre("tap still silent after 2s — restarting"));

    // Cycles without a sample of sound: the permission is missing, 8 s after the wake.
    host.figures = flowing(0);
    loop.advance(6s);
    EXPECT_THAT(host.asked, ::testing::Not(::testing::Contains("permissionMissing")));
    loop.advance(1s);
    EXPECT_EQ(host.asked.back(), "permissionMissing");
}

// ---- where it can (a layer whose capture can wedge): silence while another process plays ----

TEST_F(SignalMonitorTest, SilenceWhileAnotherProcessPlaysRestartsAndNothingPlayingKeepsAsking) {
    system->setCaptureCanGoSilentWhileSourcesPlay(true);
    monitor.prime();
    pollWith(flowing(0), 3);
    EXPECT_THAT(tracesContaining("restarting"), IsEmpty()) << "nothing plays";
    system->setPlaying(player, true);
    pollWith(flowing(0));
    EXPECT_THAT(tracesContaining("restarting"), ElementsAre("tap still silent after 4s — restarting"));
}

// ---- the output side ----

TEST_F(SignalMonitorTest, APathOnAnotherDeviceThanTheDefaultIsRebuiltAfterTwoSeconds) {
    const graph::NodeId headset = system->addOutputDevice("headset", "Headset", 48000);
    runPathOnSpeakers();
    monitor.prime();

    pollWith(flowing(0.2F), 3);
    EXPECT_THAT(tracesContaining("rebuilding"), IsEmpty());
    // Silent while another process plays, as a path on the wrong device may well be: the device
    // change is what is rebuilt for, and no wedged restart counts towards giving up.
    system->setDefaultOutputDevice(headset);
    system->setPlaying(player, true);
    pollWith(flowing(0));
    EXPECT_THAT(tracesContaining("rebuilding"), IsEmpty());
    pollWith(flowing(0));
    EXPECT_THAT(tracesContaining("rebuilding"), ElementsAre("output not on the default device — rebuilding"));
    EXPECT_THAT(tracesContaining("restarting"), IsEmpty());
    EXPECT_EQ(host.asked.back(), "rebuild");
    (void)system->stop(node);
}

// ---- the restart policy ----

TEST_F(SignalMonitorTest, RequestsWhileARebuildIsUnderWayBecomeOneMoreForTheLatestState) {
    host.completeRebuilds = false;
    // The first request starts a rebuild, and the other four arrive while it is pending and are
    // only remembered.
    for (int i = 0; i < 5; ++i) monitor.requestRestart(AudioLifecycleTrigger::deviceChange);
    EXPECT_EQ(host.asked, Strings({"rebuild"}));

    // Asked before the start read the state: that start builds for it.
    monitor.buildingPath();
    // The list is emptied before the callback runs, because finishing one rebuild can start the
    // next, which appends to the same list during the call.
    std::exchange(host.pendingRebuilds, {}).front()();
    EXPECT_EQ(host.asked.size(), 1u);

    monitor.requestRestart(AudioLifecycleTrigger::deviceChange);
    monitor.buildingPath();
    monitor.requestRestart(AudioLifecycleTrigger::deviceChange); // after it read the state
    monitor.requestRestart(AudioLifecycleTrigger::deviceChange);
    // Two requests came after buildingPath, so the state they refer to may have been missed by
    // this rebuild. Finishing it starts exactly one more for both, which makes three in all.
    std::exchange(host.pendingRebuilds, {}).front()();
    EXPECT_EQ(host.asked, Strings({"rebuild", "rebuild", "rebuild"}));
}

TEST_F(SignalMonitorTest, OnlyRestartsForAWedgedPathCountTowardsGivingUp) {
    // Ten device changes in ten seconds are well above the limit of three, yet none of them is
    // counted.
    for (int i = 0; i < 10; ++i) {
        clock.advance(1s);
        monitor.requestRestart(AudioLifecycleTrigger::deviceChange);
    }
    EXPECT_THAT(tracesContaining("too many restarts"), IsEmpty());
    // The clock stands still from here on, so all the wedged restarts fall within the 20-second
    // window. Three are allowed, the device change in between adds nothing, and the fourth gives
    // up instead of rebuilding.
    for (int i = 0; i < 3; ++i) monitor.requestRestart(AudioLifecycleTrigger::tapWedged);
    monitor.requestRestart(AudioLifecycleTrigger::deviceChange);
    EXPECT_THAT(tracesContaining("too many restarts"), IsEmpty());
    monitor.requestRestart(AudioLifecycleTrigger::tapWedged);
    EXPECT_THAT(tracesContaining("too many restarts"),
                ElementsAre("too many restarts (3) in 20s — giving up, turning off"));
    EXPECT_EQ(host.asked.back(), "giveUp");
}

// ---- the statistics line ----

TEST_F(SignalMonitorTest, TheStatisticsLineHasDecimalPointsUnderALocaleWithCommas) {
    test::ScratchDirectory locales("locales");
    // Compiles the locale into the scratch directory, so the test doesn't depend on which locales
    // the machine has installed; LOCPATH then makes the C library look there.
    ASSERT_EQ(test::ChildProcess::run({"localedef", "-i", "de_DE", "-f", "UTF-8", (locales / "de_DE.UTF-8").string()}), 0);
    locales.exportAs("LOCPATH");
    // Without this check a locale that failed to load would leave the old one active, and the test
    // would pass without having met a decimal comma.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    monitor.prime();
    SignalMonitor::Figures figures = flowing(0.3F);
    figures.maxGapMs = 43.6;
    figures.maxWorkMs = 0.25;
    figures.extra = " · buffered 12 · underruns 0";
    pollWith(figures);
    // The locale is process-wide, so it is reset before the expectation, and the line must already
    // have been formatted while the comma locale was active.
    std::setlocale(LC_ALL, "C");
    // Under the German locale, ordinary printf formatting would give 0,3000 and 43,6. The callback
    // count appears as the 94 after the slash, and the extra text is appended unchanged with its
    // own separator.
    EXPECT_THAT(tracesContaining("frames "),
                ElementsAre("frames 48000/s · peak 0.3000 · late 0/94 · maxGap 43.6ms · work 0.25ms · buffered 12 · underruns 0"));
}

} // namespace
