#pragma once

#include "control/AudioLifecycleState.h"
#include "control/AudioLifecycleTrigger.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tolvo {

// Decides when the audio path starts and stops. Every on/off wish, sleep, wake and restart goes
// through here; requests run strictly one after another, starts after a wake are retried with
// back-off (1 s, 2 s, 4 s) within a budget of 3 failures, and each new state is published.
// The coordinator does no audio work: the owner gives it the path's operations, a publish callback
// and a sleeper for the back-off. The path's platform work (start, tear down) runs on the
// executor, never on the main loop; what the owner does with its own state around it (prepare,
// take the started path, let go of the path) and the publications run on the main loop
// (MainLoop::current()).
//
// How ordering and re-entrancy are achieved: all fields live on one serial executor and are
// touched only by short steps posted to it; no step waits, but for the path's start and tear-down,
// which run as steps of their own (a request made meanwhile is taken once they return; the main
// loop never waits for them). Every other wait (a part on the main loop, the sleeper, the previous
// operation) ends its step and posts the continuation back to the executor when the awaited thing
// is done, so in the gap other steps run: the immediate parts of the public calls (which change
// the wish, the recovery generation and the budget at once) and further enqueues. That is why a
// recovery re-reads the wish and the generation after each wait.
// Operations form a chain: each one starts only after its predecessor has signalled completion,
// so they run one at a time in enqueue order, and so do the parts of the path's operations.
// Main-loop posts (the path's main-loop parts, state publications, completions) are delivered in
// posting order.
//
// The executor defaults to a process-wide worker thread ("com.tolvo.app.lifecycle", joined at exit
// by endSharedThread()); tests pass their own, pumped by hand, which makes every interleaving
// reproducible. Steps and callbacks hold the coordinator weakly: once it is destroyed, whatever is
// still queued does nothing and pending completions are not called.
class AudioLifecycleCoordinator : public std::enable_shared_from_this<AudioLifecycleCoordinator> {
public:
    // The audio path's operations, each part where it runs. A start is prepareStart, start and
    // afterStart; a stop is detach and tearDown.
    struct PathOperations {
        // Main loop: the owner takes what the start builds from.
        std::function<void()> prepareStart;
        // Executor: builds and starts the audio path; false when it failed (the owner records the error).
        std::function<bool()> start;
        // Executor, right after a start failed: whether that failure spends the failure budget. A
        // sound server that is away is no fault of the path: its return is the owner's to wait
        // for. Omitted: every failure counts.
        std::function<bool()> failureCounts;
        // Main loop, after every start and before the state it leads to is published: the owner
        // takes the started path, or the failure's record.
        std::function<void()> afterStart;
        // Main loop: the owner lets go of its path (it may have none) and calls `ready`, from any
        // thread, once the path may be torn down (its fade-out has played). `rebuilding` as for
        // tearDown.
        std::function<void(bool rebuilding, std::function<void()> ready)> detach;
        // Executor: tears down what detach let go of and what a failed start left; must be safe
        // when nothing runs. `rebuilding` when a start follows at once.
        std::function<void(bool rebuilding)> tearDown;
    };
    using PublishState = std::function<void(AudioLifecycleState)>;
    // Calls `resume` (from any thread) once `nanoseconds` have passed.
    using Sleeper = std::function<void(std::uint64_t nanoseconds, std::function<void()> resume)>;
    // Runs each posted step once, one at a time, in posting order. Callable from any thread.
    using Executor = std::function<void(std::function<void()> step)>;
    // Posted to the main loop when the request's operation has completed.
    using Completion = std::function<void()>;

    // An omitted sleeper waits on the main loop's timers; an omitted executor is the shared
    // lifecycle thread.
    static std::shared_ptr<AudioLifecycleCoordinator> create(PathOperations path, PublishState publishState,
                                                             Sleeper sleeper = {}, Executor executor = {});

    // Ends the shared lifecycle thread once the steps already queued on it have run; steps posted
    // to it afterwards are dropped, so their requests never complete. Called at exit, on the main
    // thread before the main loop goes: nothing on that thread posts to a loop that is gone. Later
    // calls do nothing.
    static void endSharedThread();

    AudioLifecycleCoordinator(const AudioLifecycleCoordinator&) = delete;
    AudioLifecycleCoordinator& operator=(const AudioLifecycleCoordinator&) = delete;

    // The user's wish. Takes effect at once (a running recovery is abandoned; turning off clears
    // the failure budget); the start or stop is queued.
    void setUserEnabled(bool enabled, Completion done = {});
    // The machine is about to sleep: abandons a running recovery at once, queues the stop.
    void sleep(Completion done = {});
    // The machine woke: queues a recovery.
    void wake(Completion done = {});
    // Queues a stop and a fresh start, only if audio is on and running.
    void restart(AudioLifecycleTrigger trigger, Completion done = {});
    // A start failed for a reason that passes (the server away, its objects in flux): queues a
    // recovery with the wake's back-off and budget, only if audio is on and the state is failed.
    void retry(Completion done = {});

private:
    using Step = std::function<void()>;
    using Then = std::function<void()>;
    using ThenResult = std::function<void(bool)>;
    using Operation = std::function<void(Then done)>;
    struct ChainLink;

    AudioLifecycleCoordinator(PathOperations path, PublishState publishState, Sleeper sleeper, Executor executor);

    void onExecutor(Step step);
    void onMainLoop(Step step);
    void runStart(ThenResult then);
    void runStop(bool rebuilding, Then then);
    void sleepFor(std::uint64_t nanoseconds, Then then);

    void enqueue(Operation operation, Completion done);
    void performSetUserEnabled(bool enabled, Then done);
    void performSleep(Then done);
    void performWake(Then done);
    void performRestart(Then done);
    void performRetry(Then done);
    void startOnce(ThenResult done);
    void stopIfNeeded(Then done);
    void recover(ThenResult done);
    void recoverAttempt(std::uint64_t generation, std::size_t attempt, ThenResult done);
    void endRecovery(bool result, const ThenResult& done);
    void transition(AudioLifecycleState state);
    void resetFailureBudgetIfStable();
    void clearFailureBudget();

    const PathOperations path_;
    const PublishState publishState_;
    const Sleeper sleeper_;
    const Executor executor_;

    // Touched only on the executor.
    AudioLifecycleState state_ = AudioLifecycleState::inactive;
    bool userEnabled_ = false;
    std::uint64_t recoveryGeneration_ = 0;
    bool recoveryActive_ = false;
    std::int64_t failureCount_ = 0;
    std::optional<std::uint64_t> failureWindowStart_;
    std::optional<std::uint64_t> lastSuccessfulStart_;
    std::shared_ptr<ChainLink> serialTail_; // replaced on every enqueue, never cleared

    static constexpr std::int64_t failureLimit_ = 3;
    static constexpr std::uint64_t failureWindowNanoseconds_ = 60'000'000'000;
    static constexpr std::uint64_t stableResetNanoseconds_ = 30'000'000'000;
    static constexpr std::uint64_t retryDelaysNanoseconds_[] = {1'000'000'000, 2'000'000'000, 4'000'000'000};
};

} // namespace tolvo
