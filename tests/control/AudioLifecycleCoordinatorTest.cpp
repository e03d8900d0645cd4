#include "control/AudioLifecycleCoordinator.h"

#include "diagnostics/EQLog.h"

#include "DeterministicMainLoop.h"
#include "ScratchDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tolvo;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

namespace {

// Back-offs reach the sleeper in nanoseconds, so the expected third one, 4 * kSecond, is
// 4'000'000'000.
constexpr std::uint64_t kSecond = 1'000'000'000;

// Runs the coordinator's steps only when the test says so.
class ManualExecutor {
public:
    // Queues without running, even when called from inside a step, so steps never nest and run in
    // the order they were posted.
    void post(std::function<void()> step) { steps_.push_back(std::move(step)); }
    // Drains the queue, including steps that the running ones post, and returns how many ran.
    // settle() needs that count to know whether a further round is due.
    int runAll() {
        int ran = 0;
        running_ = true;
        while (!steps_.empty()) {
            // The step leaves the queue before it runs, so the queue holds only work that is still
            // to come while the step posts more.
            auto step = std::move(steps_.front());
            steps_.pop_front();
            step();
            ++ran;
        }
        running_ = false;
        return ran;
    }
    // Steps run on the test's own thread, so a thread id cannot tell them from main-loop tasks.
    // This flag, true only inside runAll(), can.
    bool running() const { return running_; }

private:
    std::deque<std::function<void()>> steps_;
    bool running_ = false;
};

// A coordinator on a deterministic main loop, with scripted start results, a sleeper that holds
// each back-off until the test releases it, and a record of states, callbacks and "actor: " lines.
// Every part of the path's operations is checked to run where it must: start and teardown on the
// executor, the rest on the main loop. Traces go to a scratch directory of its own.
struct HarnessOptions {
    // Where an option is false, the coordinator is given an empty function and falls back on its
    // own default.
    bool injectSleeper = true;
    bool injectExecutor = true;
};

struct Harness {
    explicit Harness(HarnessOptions options = {}) {
        scratch.exportAs("TMPDIR");
        EQLog::setObserver([this](const std::string& line) {
            if (line.rfind("actor: ", 0) != 0) return;
            std::lock_guard guard(traceLock);
            actorLines.push_back(line);
            actorThreads.push_back(std::this_thread::get_id());
        });

        AudioLifecycleCoordinator::Sleeper sleeper;
        if (options.injectSleeper) {
            sleeper = [this](std::uint64_t nanoseconds, std::function<void()> resume) {
                sleeps.push_back(nanoseconds);
                pendingSleeps.emplace_back(nanoseconds, std::move(resume));
            };
        }
        AudioLifecycleCoordinator::Executor executorFunction;
        if (options.injectExecutor) {
            executorFunction = [this](std::function<void()> step) { executor.post(std::move(step)); };
        }
        const bool ownExecutor = options.injectExecutor;
        const auto onExecutor = [this, ownExecutor] { return ownExecutor ? executor.running() : !loop.isMainThread(); };
        const auto onMainLoop = [this] { return loop.isMainThread() && !executor.running(); };
        const auto expect = [this](bool where, const char* part) {
            std::lock_guard guard(traceLock);
            if (!where) misplaced.emplace_back(part);
        };
        coordinator = AudioLifecycleCoordinator::create(
            {.prepareStart = [=] { expect(onMainLoop(), "prepareStart"); },
             .start =
                 [=, this] {
                     expect(onExecutor(), "start");
                     calls.push_back("start");
                     if (duringStart) duringStart();
                     if (scriptedStarts.empty()) return startSucceeds;
                     const bool result = scriptedStarts.front();
                     scriptedStarts.pop_front();
                     return result;
                 },
             .failureCounts =
                 [=, this] {
                     expect(onExecutor(), "failureCounts");
                     return failuresCount;
                 },
             .afterStart = [=] { expect(onMainLoop(), "afterStart"); },
             .detach =
                 [=](bool, std::function<void()> ready) {
                     expect(onMainLoop(), "detach");
                     ready();
                 },
             .tearDown =
                 [=, this](bool rebuilding) {
                     expect(onExecutor(), "tearDown");
                     calls.push_back("stop");
                     tearDowns.push_back(rebuilding);
                 }},
            [this](AudioLifecycleState state) { states.emplace_back(rawValue(state)); }, std::move(sleeper),
            std::move(executorFunction));
    }

    // The coordinator goes first, while the loop, executor and records it uses are still there.
    // The observer captures this harness and so must be removed before the members are destroyed.
    // The placement check comes last and thus covers every test that uses a Harness.
    ~Harness() {
        coordinator.reset();
        EQLog::setObserver(nullptr);
        EXPECT_THAT(misplaced, IsEmpty()) << "parts of the path's operations ran in the wrong place";
    }

    // Runs steps and main-loop tasks until neither has anything left to do.
    void settle() {
        // The + makes both sides run in every round, where || would skip the main loop after a
        // busy executor. Work crosses between the two, so only a round in which neither ran
        // anything ends the loop.
        while (executor.runAll() + loop.runPending() > 0) {
        }
    }

    // Lets the oldest back-off end, its time having passed.
    void finishSleep() {
        ASSERT_FALSE(pendingSleeps.empty());
        // Taken out of the queue before it is resumed, because settling may bring the recovery to
        // its next back-off, which is added to the same queue.
        auto [nanoseconds, resume] = std::move(pendingSleeps.front());
        pendingSleeps.pop_front();
        // The clock moves before the resume, so the resumed recovery sees the time as passed.
        // Three releases of 1, 2 and 4 s put the loop 7 s ahead.
        loop.advance(std::chrono::nanoseconds{nanoseconds});
        resume();
        settle();
    }

    // With the default executor: runs the main loop's tasks until `condition` holds (at most 10 s).
    bool pumpUntil(const std::function<bool()>& condition) {
        // Real time, unlike finishSleep(): up to 10,000 rounds of 1 ms while the other thread
        // works. The loop's own clock is not advanced.
        for (int i = 0; i < 10'000 && !condition(); ++i) {
            loop.runPending();
            std::this_thread::sleep_for(1ms);
        }
        // One more round, for tasks that were posted by the time the condition came true.
        loop.runPending();
        return condition();
    }

    // Releasing one back-off can add the next, so the queue is looked at afresh each time. It runs
    // dry once the recovery succeeds or gives up.
    void finishAllSleeps() {
        while (!pendingSleeps.empty()) finishSleep();
    }

    // A completion that adds its name to `calls`, so its place among the starts and stops can be
    // checked.
    AudioLifecycleCoordinator::Completion record(std::string what) {
        return [this, what] { calls.push_back(what); };
    }

    // Clears the records, not the situation: pending back-offs, scripted starts and the
    // coordinator's state stay. `misplaced` is kept as well, so an early misplacement still fails
    // the test at the end.
    void forget() {
        states.clear();
        calls.clear();
        tearDowns.clear();
        sleeps.clear();
        std::lock_guard guard(traceLock);
        actorLines.clear();
    }

    // Returns a copy made under the lock, so the caller can search it while the executor's thread
    // goes on tracing.
    Strings actorTrace() {
        std::lock_guard guard(traceLock);
        return actorLines;
    }

    // Audio on and running, then asleep: the usual starting point of a wake.
    void runThenSleep() {
        // `states` must be empty on entry, since the exact list is asserted below. A test that has
        // already published states calls forget() first, and startSucceeds must be true.
        coordinator->setUserEnabled(true);
        settle();
        coordinator->sleep();
        settle();
        ASSERT_THAT(states, ElementsAre("starting", "running", "stopping", "sleeping"));
        forget();
    }

    std::size_t startCount() const { return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "start")); }

    test::ScratchDirectory scratch{"control"};
    DeterministicMainLoop loop;
    ManualExecutor executor;
    std::shared_ptr<AudioLifecycleCoordinator> coordinator;

    bool startSucceeds = true;
    bool failuresCount = true; // what failureCounts answers
    std::deque<bool> scriptedStarts;
    std::function<void()> duringStart; // runs inside the start, on the executor

    Strings states;
    Strings calls; // "start", "stop" (the teardown) and completions, in the order they ran
    std::vector<bool> tearDowns; // each teardown's `rebuilding`
    std::vector<std::uint64_t> sleeps;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> pendingSleeps;

    std::mutex traceLock;
    Strings actorLines;
    std::vector<std::thread::id> actorThreads;
    Strings misplaced;
};

} // namespace

TEST(AudioLifecycleCoordinator, TwoQuickEnablesStartOnceAndBothCompleteAfterTheStart) {
    Harness h;
    // Both requests are queued before anything runs, so both enter while the state is inactive.
    // The second operation runs only after the first has ended; it finds the state running and
    // starts nothing, yet still completes.
    h.coordinator->setUserEnabled(true, h.record("first done"));
    h.coordinator->setUserEnabled(true, h.record("second done"));
    h.settle();

    EXPECT_THAT(h.states, ElementsAre("starting", "running"));
    EXPECT_THAT(h.calls, ElementsAre("start", "first done", "second done"));
    EXPECT_THAT(h.actorTrace(),
                ElementsAre("actor: setUserEnabled(true) entered, state=inactive",
                            "actor: enqueue called, hasPrevious=false",
                            "actor: setUserEnabled(true) entered, state=inactive",
                            "actor: enqueue called, hasPrevious=true",
                            "actor: enqueue running operation",
                            "actor: performSetUserEnabled(true) entered, userEnabled=true, state=inactive",
                            "actor: startOnce entered",
                            "actor: enqueue operation done",
                            "actor: enqueue returning",
                            "actor: enqueue running operation",
                            "actor: performSetUserEnabled(true) entered, userEnabled=true, state=running",
                            "actor: enqueue operation done",
                            "actor: enqueue returning"));
}

TEST(AudioLifecycleCoordinator, EnableThenDisableBeforeTheFirstRunsOnlyPublishesInactive) {
    Harness h;
    h.coordinator->setUserEnabled(true, h.record("enable done"));
    // The wish changes when a request enters, not when its operation runs. The enable's operation
    // therefore already reads userEnabled=false and never starts the path.
    h.coordinator->setUserEnabled(false, h.record("disable done"));
    h.settle();

    EXPECT_THAT(h.states, ElementsAre("inactive"));
    EXPECT_THAT(h.calls, ElementsAre("enable done", "disable done"));
    EXPECT_THAT(h.actorTrace(),
                Contains("actor: performSetUserEnabled(true) entered, userEnabled=false, state=inactive"));
    EXPECT_THAT(h.actorTrace(),
                Contains("actor: performSetUserEnabled(false) entered, userEnabled=false, state=inactive"));
}

TEST(AudioLifecycleCoordinator, EnableAndDisableRunTheCallbacksBetweenTheirStates) {
    Harness h;
    // Only the first start is scripted to fail; the enable further down succeeds through
    // startSucceeds.
    h.scriptedStarts = {false};
    h.coordinator->setUserEnabled(true);
    h.settle();
    EXPECT_THAT(h.states, ElementsAre("starting", "failed"));
    EXPECT_THAT(h.calls, ElementsAre("start", "stop")) << "a failed start tears down what it built";
    EXPECT_THAT(h.sleeps, IsEmpty()) << "only a wake retries";

    h.forget();
    h.coordinator->setUserEnabled(true);
    h.settle();
    EXPECT_THAT(h.states, ElementsAre("starting", "running")) << "enabling again while failed starts";

    h.forget();
    h.coordinator->setUserEnabled(false);
    // Both requests enter before either operation runs, so the disable's operation finds the wish
    // back at true and leaves the running path alone.
    h.coordinator->setUserEnabled(true);
    h.settle();
    EXPECT_THAT(h.states, IsEmpty()) << "off then on before the stop ran: the wish is unchanged";
    EXPECT_THAT(h.calls, IsEmpty());

    h.coordinator->setUserEnabled(false);
    h.settle();
    EXPECT_THAT(h.states, ElementsAre("stopping", "inactive"));
    EXPECT_THAT(h.calls, ElementsAre("stop"));
}

TEST(AudioLifecycleCoordinator, WakeWithAStartThatAlwaysFailsBacksOffOneTwoFourSecondsThenFails) {
    Harness h;
    h.runThenSleep();
    h.startSucceeds = false;
    h.coordinator->wake(h.record("wake done"));
    h.settle();
    EXPECT_THAT(h.states, ElementsAre("recovering", "starting", "failed", "recovering"));
    EXPECT_THAT(h.sleeps, ElementsAre(1 * kSecond));

    h.finishSleep();
    // The four states so far plus starting, failed and recovering from the second attempt.
    EXPECT_EQ(h.states.size(), 7u);
    EXPECT_THAT(h.sleeps, ElementsAre(1 * kSecond, 2 * kSecond));
    h.finishSleep();
    EXPECT_THAT(h.sleeps, ElementsAre(1 * kSecond, 2 * kSecond, 4 * kSecond));
    EXPECT_THAT(h.calls, Not(Contains("wake done")));
    // The third back-off is waited out too, but no fourth attempt follows: the state goes from
    // recovering straight to failed, and only then does the wake complete.
    h.finishSleep();

    EXPECT_THAT(h.states, ElementsAre("recovering", "starting", "failed", "recovering", "starting", "failed",
                                      "recovering", "starting", "failed", "recovering", "failed"));
    // The first stop is the wake's own, before any attempt; each of the three failed starts then
    // adds one, which makes four stops for three starts.
    EXPECT_THAT(h.calls, ElementsAre("stop", "start", "stop", "start", "stop", "start", "stop", "wake done"));
    EXPECT_TRUE(h.pendingSleeps.empty());
    EXPECT_THAT(h.actorTrace(), Contains("actor: performWake entered, state=sleeping, userEnabled=true"));
    EXPECT_THAT(h.actorTrace(), Contains("actor: performWake recover result=false"));
}

TEST(AudioLifecycleCoordinator, WakeSucceedingOnTheSecondAttemptEndsRunning) {
    Harness h;
    h.runThenSleep();
    // One failure and one success: a single back-off of 1 s lies between them, and the success
    // ends the recovery at once.
    h.scriptedStarts = {false, true};
    h.coordinator->wake();
    h.settle();
    h.finishSleep();

    EXPECT_THAT(h.states, ElementsAre("recovering", "starting", "failed", "recovering", "starting", "running"));
    EXPECT_THAT(h.sleeps, ElementsAre(1 * kSecond));
    EXPECT_THAT(h.actorTrace(), Contains("actor: performWake recover result=true"));
}

TEST(AudioLifecycleCoordinator, ASpentBudgetSkipsTheAttemptsUntilAudioIsTurnedOff) {
    Harness h;
    h.runThenSleep();
    h.startSucceeds = false;
    h.coordinator->wake();
    h.settle();
    h.finishAllSleeps();
    // Three failed starts use up the budget that the next wake runs into.
    ASSERT_EQ(h.startCount(), 3u);

    h.forget();
    h.coordinator->wake();
    h.settle();
    EXPECT_THAT(h.states, ElementsAre("recovering", "failed"));
    EXPECT_THAT(h.calls, ElementsAre("stop")) << "the path is stopped, no start is tried";

    // Turning off clears the budget: the next recovery has its three attempts again.
    h.coordinator->setUserEnabled(false);
    h.settle();
    h.forget();
    h.startSucceeds = true;
    // The back-offs have moved the clock by only 1 + 2 + 4 = 7 s, too little for this successful
    // start to clear the budget by itself. The three attempts below therefore come from turning
    // audio off.
    h.runThenSleep();
    h.startSucceeds = false;
    h.coordinator->wake();
    h.settle();
    h.finishAllSleeps();
    EXPECT_EQ(h.startCount(), 3u);
}

// A sleep, or an on/off change, while a wake recovery waits in back-off: the recovery ends at its
// next check without a state of its own and without another attempt, then the request runs.
TEST(AudioLifecycleCoordinator, ARequestDuringTheBackOffEndsTheRecoverySilently) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*request)(AudioLifecycleCoordinator&);
        const char* traced;
        // The states and calls expected from the request itself, once the recovery has ended.
        Strings then;
        Strings callsThen;
    };
    const Case cases[] = {
        {"sleep", [](AudioLifecycleCoordinator& c) { c.sleep(); }, "actor: performSleep entered, state=recovering",
         {"stopping", "sleeping"}, {"stop"}},
        {"disable", [](AudioLifecycleCoordinator& c) { c.setUserEnabled(false); },
         "actor: performSetUserEnabled(false) entered, userEnabled=false, state=recovering",
         {"stopping", "inactive"}, {"stop"}},
        {"enable", [](AudioLifecycleCoordinator& c) { c.setUserEnabled(true); },
         "actor: performSetUserEnabled(true) entered, userEnabled=true, state=recovering",
         {"starting", "running"}, {"start"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Harness h;
        h.runThenSleep();
        h.startSucceeds = false;
        h.coordinator->wake();
        h.settle();
        ASSERT_THAT(h.states, ElementsAre("recovering", "starting", "failed", "recovering"));

        testCase.request(*h.coordinator);
        h.settle();
        // Still the recovery's four states: operations run one at a time, and this one is held in
        // its back-off.
        EXPECT_EQ(h.states.size(), 4u) << "the request waits behind the recovery";

        h.startSucceeds = true; // a further attempt would now succeed: none may be made
        // Drops the recovery's own stop and start, so that what is left comes from the request
        // alone.
        h.calls.clear();
        h.finishSleep();
        Strings expected = {"recovering", "starting", "failed", "recovering"};
        // The request's states must follow directly. A "failed" from the ended recovery, or
        // another "recovering", would break the match.
        expected.insert(expected.end(), testCase.then.begin(), testCase.then.end());
        EXPECT_EQ(h.states, expected);
        EXPECT_EQ(h.calls, testCase.callsThen);
        // Still one entry, so the recovery did not go on to a 2 s back-off.
        EXPECT_THAT(h.sleeps, ElementsAre(1 * kSecond));
        EXPECT_THAT(h.actorTrace(), Contains("actor: performWake recover result=false"));
        EXPECT_THAT(h.actorTrace(), Contains(testCase.traced));
    }
}

TEST(AudioLifecycleCoordinator, SleepByStateAndWish) {
    struct Case {
        const char* name;
        // Brings a fresh harness to the state under test; what it records on the way is forgotten
        // before the sleep.
        void (*setUp)(Harness&);
        Strings states;
        Strings calls;
    };
    const Case cases[] = {
        {"audio off", [](Harness&) {}, {"inactive"}, {}},
        {"running",
         [](Harness& h) {
             h.coordinator->setUserEnabled(true);
             h.settle();
         },
         {"stopping", "sleeping"},
         {"stop"}},
        {"failed",
         [](Harness& h) {
             h.startSucceeds = false;
             h.coordinator->setUserEnabled(true);
             h.settle();
         },
         {"stopping", "sleeping"},
         {"stop"}},
        {"already sleeping",
         [](Harness& h) {
             h.coordinator->setUserEnabled(true);
             h.coordinator->sleep();
             h.settle();
         },
         {},
         {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Harness h;
        testCase.setUp(h);
        h.forget();
        h.coordinator->sleep(h.record("sleep done"));
        h.settle();
        EXPECT_EQ(h.states, testCase.states);
        Strings calls = testCase.calls;
        // Appended for every case: the completion runs last, even where the sleep finds nothing to
        // do.
        calls.push_back("sleep done");
        EXPECT_EQ(h.calls, calls);
    }
}

TEST(AudioLifecycleCoordinator, WakeIsIgnoredWhenAudioIsOffOrAlreadyRunning) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "audio off");
        Harness h;
        if (running) {
            h.coordinator->setUserEnabled(true);
            h.settle();
        }
        h.forget();
        h.coordinator->wake();
        h.settle();
        EXPECT_THAT(h.states, IsEmpty());
        EXPECT_THAT(h.calls, IsEmpty());
        // The trace shows that the wake did run and chose to do nothing; empty lists alone would
        // also fit a wake that was never handled.
        EXPECT_THAT(h.actorTrace(), Contains("actor: performWake ignored"));
    }
}

TEST(AudioLifecycleCoordinator, RestartOnlyActsWhileRunning) {
    struct Case {
        const char* name;
        std::deque<bool> starts; // results of the enable's start, then the restart's
        bool enable;
        Strings states;
        Strings calls;
        std::vector<bool> rebuilding; // of each teardown: only the restart's own stop keeps for a start
    };
    const Case cases[] = {
        {"running", {true, true}, true, {"stopping", "starting", "running"}, {"stop", "start"}, {true}},
        {"running, start fails", {true, false}, true, {"stopping", "starting", "failed"}, {"stop", "start", "stop"},
         {true, false}},
        {"failed", {false}, true, {}, {}, {}},
        {"inactive", {}, false, {}, {}, {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Harness h;
        // In the "failed" case the only scripted result goes to the enable. A wrongly made restart
        // would then succeed and show up in the states.
        h.scriptedStarts = testCase.starts;
        if (testCase.enable) {
            h.coordinator->setUserEnabled(true);
            h.settle();
        }
        h.forget();
        h.coordinator->restart(AudioLifecycleTrigger::deviceChange, h.record("restart done"));
        h.settle();
        EXPECT_EQ(h.states, testCase.states);
        Strings calls = testCase.calls;
        calls.push_back("restart done");
        EXPECT_EQ(h.calls, calls);
        // When the restart's start fails there are two teardowns: the restart's stop with true,
        // then the clean-up after the failure with false, as nothing is to be started next.
        EXPECT_EQ(h.tearDowns, testCase.rebuilding);
        EXPECT_THAT(h.sleeps, IsEmpty()) << "a restart does not retry";
    }
}

// A retry recovers only a failed path the user wants on, with the wake's back-off.
TEST(AudioLifecycleCoordinator, RetryRecoversOnlyAFailedPath) {
    struct Case {
        const char* name;
        std::deque<bool> starts; // results of the enable's start, then the retry's attempts
        bool enable;
        Strings states;
    };
    const Case cases[] = {
        {"failed", {false, false, true}, true, {"recovering", "starting", "failed", "recovering", "starting", "running"}},
        {"running", {true}, true, {}},
        {"inactive", {}, false, {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Harness h;
        // In the "failed" case the enable and the first attempt fail, which is two of the three
        // failures the budget allows. One attempt is left, and it succeeds after the 1 s back-off.
        h.scriptedStarts = testCase.starts;
        if (testCase.enable) {
            h.coordinator->setUserEnabled(true);
            h.settle();
        }
        h.forget();
        h.coordinator->retry();
        h.settle();
        h.finishAllSleeps();
        EXPECT_EQ(h.states, testCase.states);
    }
}

// A failure the owner does not count (the sound server away) never spends the budget: every retry
// makes all its attempts, however many came before; counted ones leave the third retry none.
TEST(AudioLifecycleCoordinator, FailuresThatDoNotCountNeverSpendTheBudget) {
    struct Case {
        bool count;
        std::size_t starts; // the enable's, then those of three retries
    };
    for (const Case testCase : {Case{true, 1 + 2 + 0 + 0}, Case{false, 1 + 4 + 4 + 4}}) {
        SCOPED_TRACE(testCase.count ? "counted" : "not counted");
        Harness h;
        h.failuresCount = testCase.count;
        h.startSucceeds = false;
        h.coordinator->setUserEnabled(true);
        h.settle();
        for (int retry = 0; retry < 3; ++retry) {
            h.coordinator->retry();
            h.settle();
            h.finishAllSleeps();
        }
        EXPECT_EQ(h.startCount(), testCase.starts);
        EXPECT_EQ(h.states.back(), "failed");

        // However long it was away, its return starts at once.
        h.forget();
        h.startSucceeds = true;
        h.coordinator->retry();
        h.settle();
        const Strings expected =
            testCase.count ? Strings{"recovering", "failed"} : Strings{"recovering", "starting", "running"};
        EXPECT_EQ(h.states, expected);
    }
}

TEST(AudioLifecycleCoordinator, DisableDuringARestartsStopLeavesTheStopToTheDisable) {
    Harness h;
    h.coordinator->setUserEnabled(true);
    h.settle();
    h.forget();
    h.coordinator->restart(AudioLifecycleTrigger::tapWedged);
    // Only the executor runs here, not settle(), so the disable arrives between the restart's
    // request to let go of the path and its teardown.
    h.executor.runAll(); // the restart's stop now waits for the path to be let go on the main loop
    h.coordinator->setUserEnabled(false);
    h.settle();

    // The restart publishes its stopping but no starting, since the wish is off by then; the
    // second stopping belongs to the disable.
    EXPECT_THAT(h.states, ElementsAre("stopping", "stopping", "inactive"));
    EXPECT_THAT(h.calls, ElementsAre("stop", "stop"));
    EXPECT_THAT(h.tearDowns, ElementsAre(true, false)) << "what the rebuild kept goes with the disable's stop";
}

// A successful start clears the failure budget when it comes 30 s after the previous success, or
// 60 s after the window's first failure; the following recovery then has all three attempts. The
// second failure comes 10 s after the first, so the window is seen to start at the first.
TEST(AudioLifecycleCoordinator, ASuccessfulStartClearsTheBudgetOnlyOnceEnoughTimeHasPassed) {
    struct Case {
        const char* name;
        bool earlierSuccess; // a success, then a failing restart; otherwise a failing enable
        std::chrono::nanoseconds sinceFirst; // from that first start to the successful one
        std::size_t attempts;
    };
    const Case cases[] = {
        {"29.999 s after a success", true, 29'999ms, 1},
        {"30 s after a success", true, 30s, 3},
        {"59.999 s after the first failure", false, 59'999ms, 1},
        {"60 s after the first failure", false, 60s, 3},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Harness h;
        if (testCase.earlierSuccess) {
            // Success and failure both fall at time 0. The 30 s are counted from that success, and
            // the first failure is still too recent for the 60 s rule.
            h.scriptedStarts = {true, false};
            h.coordinator->setUserEnabled(true);
            h.coordinator->restart(AudioLifecycleTrigger::deviceChange);
        } else {
            h.scriptedStarts = {false};
            h.coordinator->setUserEnabled(true);
        }
        h.settle();
        h.loop.advance(10s);
        h.scriptedStarts = {false};
        h.coordinator->setUserEnabled(true); // enabling again while failed: the second failure
        h.settle();
        ASSERT_EQ(h.states.back(), "failed");

        // Less the 10 s already passed, so the success comes exactly sinceFirst after the first
        // start: 30 s gives 20 s here. In the 60 s case the second failure is only 50 s old, so a
        // window counted from it would not clear.
        h.loop.advance(testCase.sinceFirst - 10s);
        h.scriptedStarts = {true};
        h.coordinator->setUserEnabled(true);
        h.coordinator->sleep();
        h.settle();
        // Guards the step back by four from the end below, which needs at least four states.
        ASSERT_GE(h.states.size(), 4u);
        EXPECT_THAT(Strings(h.states.end() - 4, h.states.end()),
                    ElementsAre("starting", "running", "stopping", "sleeping"));

        h.forget();
        h.startSucceeds = false;
        h.coordinator->wake();
        h.settle();
        h.finishAllSleeps();
        // Two failures are on record. If the success cleared them, the wake has three attempts; if
        // not, 3 - 2 = 1.
        EXPECT_EQ(h.startCount(), testCase.attempts);
        EXPECT_EQ(h.states.back(), "failed");
    }
}

TEST(AudioLifecycleCoordinator, QueuedWorkDoesNothingOnceTheCoordinatorIsGone) {
    {
        Harness h;
        h.coordinator->setUserEnabled(true, h.record("done"));
        // Leaves the enable halfway, so the work that outlives the coordinator is a main-loop
        // task. The second part below covers a step still waiting on the executor.
        h.executor.runAll(); // the start's preparation is posted to the main loop
        h.coordinator.reset();
        h.settle();
        EXPECT_THAT(h.calls, IsEmpty());
    }
    // Made after the first harness's block has closed, because that harness's destructor removes
    // the log observer, which would cut this one off from its trace lines.
    Harness queued;
    queued.coordinator->wake();
    queued.coordinator.reset();
    queued.settle();
    // Even the line that marks a request's entry is missing, so the step ended before doing
    // anything.
    EXPECT_THAT(queued.actorTrace(), IsEmpty());
}

TEST(AudioLifecycleCoordinator, TheDefaultSleeperWaitsOnTheMainLoopsClock) {
    Harness h({.injectSleeper = false});
    h.runThenSleep();
    h.startSucceeds = false;
    h.coordinator->wake();
    h.settle();
    ASSERT_EQ(h.startCount(), 1u);

    // One millisecond short of the first back-off: the second attempt must not come early. The
    // next advance completes the second.
    h.loop.advance(999ms);
    h.settle();
    EXPECT_EQ(h.startCount(), 1u);
    h.loop.advance(1ms);
    h.settle();
    EXPECT_EQ(h.startCount(), 2u);
    h.loop.advance(2s);
    h.settle();
    EXPECT_EQ(h.startCount(), 3u);
    // The last back-off ends in failed, with the start count still at three.
    h.loop.advance(4s);
    h.settle();
    EXPECT_EQ(h.states.back(), "failed");
    EXPECT_EQ(h.startCount(), 3u);
}

// The default executor is a thread of its own: the steps and the path's start run there, the
// path's other parts and the publications on the main loop.
TEST(AudioLifecycleCoordinator, TheDefaultExecutorRunsStepsOffTheMainThread) {
    Harness h({.injectExecutor = false});
    bool done = false;
    h.coordinator->setUserEnabled(true, [&] { done = true; });
    ASSERT_TRUE(h.pumpUntil([&] { return done; }));
    EXPECT_THAT(h.states, ElementsAre("starting", "running"));
    // The executor's thread may still be tracing after the completion, so the list is read under
    // the lock. actorTrace() takes the same mutex and must not be called while this is held.
    std::lock_guard guard(h.traceLock);
    ASSERT_FALSE(h.actorThreads.empty());
    // The test's thread is the main thread, so no step may have traced from it.
    for (const auto& thread : h.actorThreads) EXPECT_NE(thread, std::this_thread::get_id());
}

// A start that takes long (a server slow to answer) holds up nothing on the main loop.
TEST(AudioLifecycleCoordinator, TheMainLoopRunsWhileAStartIsUnderWay) {
    Harness h({.injectExecutor = false});
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // Atomic, since the start sets these on the executor's thread while the test reads them here.
    std::atomic<bool> entered = false;
    std::atomic<bool> returned = false;
    h.duringStart = [&] {
        entered = true;
        released.wait_for(2s); // where the start runs on the main loop, nothing releases it
        returned = true;
    };
    bool done = false;
    h.coordinator->setUserEnabled(true, [&] { done = true; });
    // The main loop has to be pumped to get this far, as the start's preparation runs there.
    ASSERT_TRUE(h.pumpUntil([&] { return entered.load(); }));

    bool ranDuringTheStart = false;
    // True only if this task runs while the start is still blocked. Had the start held up the main
    // loop, its 2 s wait would have run out and `returned` would be set.
    h.loop.post([&] { ranDuringTheStart = !returned; });
    h.loop.runPending();
    EXPECT_TRUE(ranDuringTheStart) << "the main loop waited for the start";
    release.set_value();
    // Waits until the start is over, because it uses this test's local variables by reference.
    ASSERT_TRUE(h.pumpUntil([&] { return done; }));
    EXPECT_THAT(h.states, ElementsAre("starting", "running"));
}

namespace {
// Looks through the names of this process's threads in Linux's /proc. A thread that ends between
// the listing and the read leaves an empty name, which does not match.
bool lifecycleThreadRuns() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // A substring match, as the kernel keeps at most 15 characters of a thread's name.
        if (name.find("lifecycle") != std::string::npos) return true;
    }
    return false;
}
} // namespace

// At exit the shared thread is joined while the main loop still exists: what it had queued runs,
// and nothing posted afterwards runs or reaches the loop. Ends the thread for good, so it comes
// after every test that uses it.
TEST(AudioLifecycleCoordinator, EndingTheSharedThreadJoinsItAndDropsLaterSteps) {
    Harness h({.injectExecutor = false});
    h.coordinator->setUserEnabled(true, h.record("enable done"));
    const auto startOnceRan = [&] {
        const Strings trace = h.actorTrace();
        return std::find(trace.begin(), trace.end(), "actor: startOnce entered") != trace.end();
    };
    for (int i = 0; i < 10'000 && !startOnceRan(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(startOnceRan());
    ASSERT_TRUE(lifecycleThreadRuns());

    AudioLifecycleCoordinator::endSharedThread();
    // A joined thread's entry in /proc may outlive the join for a moment, until the kernel reaps it.
    for (int i = 0; i < 2'000 && lifecycleThreadRuns(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(lifecycleThreadRuns());
    h.coordinator->wake(h.record("wake done"));
    h.loop.runPending(); // the start's preparation it had posted; the start after it is dropped
    h.loop.runPending();
    EXPECT_THAT(h.calls, IsEmpty());
    EXPECT_THAT(h.states, ElementsAre("starting"));
}
