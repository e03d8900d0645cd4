#include "control/AudioLifecycleCoordinator.h"

#include "diagnostics/EQLog.h"
#include "runtime/Clock.h"
#include "runtime/MainLoop.h"
#include "runtime/SerialQueue.h"

#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvo {

namespace {

void trace(const std::string& message) { EQLog::trace("actor: " + message); }

std::string describe(AudioLifecycleState state) { return std::string(rawValue(state)); }

std::uint64_t now() { return Clock::current().monotonicNanos(); }

// A time is only taken as elapsed when "now" is not earlier than the stored one.
bool atLeastElapsed(std::optional<std::uint64_t> since, std::uint64_t span) {
    if (!since) return false;
    const std::uint64_t current = now();
    return current >= *since && current - *since >= span;
}

// The shared lifecycle thread, made on first use and ended only by endSharedThread(): the last
// reference to a coordinator may be dropped on this very thread, so no coordinator owns it.
struct SharedThread {
    std::mutex mutex;
    std::unique_ptr<SerialQueue> queue;
    bool ended = false;

    static SharedThread& instance() {
        static auto* thread = new SharedThread; // outlives every static that might post at exit
        return *thread;
    }

    void post(std::function<void()> step) {
        std::lock_guard guard(mutex);
        if (ended) return;
        if (!queue) queue = std::make_unique<SerialQueue>("com.tolvo.app.lifecycle");
        queue->async(std::move(step));
    }

    void end() {
        std::unique_ptr<SerialQueue> last;
        {
            std::lock_guard guard(mutex);
            ended = true;
            last = std::move(queue);
        }
        last.reset(); // runs the steps already queued (what they post now is dropped), then joins
    }
};

} // namespace

// One operation of the chain: the next operation and the enqueuing caller wait for its end.
struct AudioLifecycleCoordinator::ChainLink {
    bool finished = false;
    std::vector<Step> waiters;
};

std::shared_ptr<AudioLifecycleCoordinator> AudioLifecycleCoordinator::create(PathOperations path,
                                                                             PublishState publishState,
                                                                             Sleeper sleeper, Executor executor) {
    if (!sleeper) {
        sleeper = [](std::uint64_t nanoseconds, std::function<void()> resume) {
            MainLoop::current().postAfter(std::chrono::nanoseconds{static_cast<std::int64_t>(nanoseconds)},
                                          std::move(resume));
        };
    }
    if (!executor) {
        executor = [](std::function<void()> step) { SharedThread::instance().post(std::move(step)); };
    }
    return std::shared_ptr<AudioLifecycleCoordinator>(new AudioLifecycleCoordinator(
        std::move(path), std::move(publishState), std::move(sleeper), std::move(executor)));
}

AudioLifecycleCoordinator::AudioLifecycleCoordinator(PathOperations path, PublishState publishState, Sleeper sleeper,
                                                     Executor executor)
    : path_(std::move(path)),
      publishState_(std::move(publishState)),
      sleeper_(std::move(sleeper)),
      executor_(std::move(executor)) {}

void AudioLifecycleCoordinator::endSharedThread() { SharedThread::instance().end(); }

// ---- waits: each one ends the current step and continues in a new one on the executor ----

void AudioLifecycleCoordinator::onExecutor(Step step) {
    executor_([weak = weak_from_this(), step = std::move(step)] {
        if (auto self = weak.lock()) step();
    });
}

void AudioLifecycleCoordinator::onMainLoop(Step step) {
    MainLoop::current().post([weak = weak_from_this(), step = std::move(step)] {
        if (auto self = weak.lock()) step();
    });
}

// Prepared on the main loop, built on the executor. What the owner does with the outcome is posted
// before anything that follows the start, so it runs first without being waited for.
void AudioLifecycleCoordinator::runStart(ThenResult then) {
    onMainLoop([this, then = std::move(then)] {
        path_.prepareStart();
        onExecutor([this, then] {
            const bool started = path_.start();
            onMainLoop([this] { path_.afterStart(); });
            then(started);
        });
    });
}

void AudioLifecycleCoordinator::runStop(bool rebuilding, Then then) {
    onMainLoop([this, rebuilding, then = std::move(then)] {
        path_.detach(rebuilding, [this, weak = weak_from_this(), rebuilding, then] {
            if (const auto self = weak.lock()) {
                onExecutor([this, rebuilding, then] {
                    path_.tearDown(rebuilding);
                    then();
                });
            }
        });
    });
}

void AudioLifecycleCoordinator::sleepFor(std::uint64_t nanoseconds, Then then) {
    sleeper_(nanoseconds, [weak = weak_from_this(), then = std::move(then)] {
        if (auto self = weak.lock()) self->onExecutor(then);
    });
}

// ---- public requests: the immediate part runs in one step, the operation is queued ----

void AudioLifecycleCoordinator::setUserEnabled(bool enabled, Completion done) {
    onExecutor([this, enabled, done = std::move(done)] {
        trace("setUserEnabled(" + EQLog::describe(enabled) + ") entered, state=" + describe(state_));
        userEnabled_ = enabled;
        ++recoveryGeneration_;
        if (!enabled) {
            recoveryActive_ = false;
            clearFailureBudget();
        }
        enqueue([this, enabled](Then finished) { performSetUserEnabled(enabled, std::move(finished)); }, done);
    });
}

void AudioLifecycleCoordinator::sleep(Completion done) {
    onExecutor([this, done = std::move(done)] {
        ++recoveryGeneration_;
        recoveryActive_ = false;
        enqueue([this](Then finished) { performSleep(std::move(finished)); }, done);
    });
}

void AudioLifecycleCoordinator::wake(Completion done) {
    onExecutor([this, done = std::move(done)] {
        enqueue([this](Then finished) { performWake(std::move(finished)); }, done);
    });
}

void AudioLifecycleCoordinator::restart(AudioLifecycleTrigger /*trigger: no decision depends on it*/,
                                        Completion done) {
    onExecutor([this, done = std::move(done)] {
        enqueue([this](Then finished) { performRestart(std::move(finished)); }, done);
    });
}

void AudioLifecycleCoordinator::retry(Completion done) {
    onExecutor([this, done = std::move(done)] {
        enqueue([this](Then finished) { performRetry(std::move(finished)); }, done);
    });
}

// ---- the operation chain ----

void AudioLifecycleCoordinator::enqueue(Operation operation, Completion done) {
    trace(std::string("enqueue called, hasPrevious=") + EQLog::describe(serialTail_ != nullptr));
    const std::shared_ptr<ChainLink> previous = serialTail_;
    auto link = std::make_shared<ChainLink>();
    serialTail_ = link;

    // The caller's wait is registered before any later operation's, so it resumes first.
    link->waiters.push_back([done] {
        trace("enqueue returning");
        if (done) MainLoop::current().post(done);
    });

    Step run = [this, link, operation = std::move(operation)] {
        trace("enqueue running operation");
        operation([this, link] {
            trace("enqueue operation done");
            link->finished = true;
            for (auto& waiter : link->waiters) onExecutor(std::move(waiter));
            link->waiters.clear();
        });
    };
    if (previous && !previous->finished) {
        previous->waiters.push_back(std::move(run));
    } else {
        onExecutor(std::move(run)); // starts on its own, after this step
    }
}

// ---- operations ----

void AudioLifecycleCoordinator::performSetUserEnabled(bool enabled, Then done) {
    trace("performSetUserEnabled(" + EQLog::describe(enabled) + ") entered, userEnabled=" +
          EQLog::describe(userEnabled_) + ", state=" + describe(state_));
    if (enabled != userEnabled_) return done(); // a later request changed the wish; it runs next
    if (!enabled) return stopIfNeeded(std::move(done));
    switch (state_) {
    case AudioLifecycleState::starting:
    case AudioLifecycleState::running:
    case AudioLifecycleState::sleeping: return done();
    default: return startOnce([done](bool) { done(); });
    }
}

void AudioLifecycleCoordinator::performSleep(Then done) {
    trace("performSleep entered, state=" + describe(state_));
    if (!userEnabled_) return stopIfNeeded(std::move(done));
    if (state_ == AudioLifecycleState::inactive) {
        transition(AudioLifecycleState::sleeping);
        return done();
    }
    if (state_ == AudioLifecycleState::sleeping) return done();
    transition(AudioLifecycleState::stopping);
    runStop(false, [this, done] {
        transition(AudioLifecycleState::sleeping);
        done();
    });
}

void AudioLifecycleCoordinator::performWake(Then done) {
    trace("performWake entered, state=" + describe(state_) + ", userEnabled=" + EQLog::describe(userEnabled_));
    const bool wakeable = state_ == AudioLifecycleState::inactive || state_ == AudioLifecycleState::failed ||
                          state_ == AudioLifecycleState::sleeping;
    if (!userEnabled_ || !wakeable) {
        trace("performWake ignored");
        return done();
    }
    recover([done](bool result) {
        trace("performWake recover result=" + EQLog::describe(result));
        done();
    });
}

void AudioLifecycleCoordinator::performRestart(Then done) {
    if (!userEnabled_ || state_ != AudioLifecycleState::running) return done();
    transition(AudioLifecycleState::stopping);
    runStop(true, [this, done] {
        // Turned off meanwhile: the queued disable finishes the stop.
        if (!userEnabled_) return done();
        startOnce([done](bool) { done(); });
    });
}

void AudioLifecycleCoordinator::performRetry(Then done) {
    trace("performRetry entered, state=" + describe(state_) + ", userEnabled=" + EQLog::describe(userEnabled_));
    if (!userEnabled_ || state_ != AudioLifecycleState::failed) return done();
    recover([done](bool result) {
        trace("performRetry recover result=" + EQLog::describe(result));
        done();
    });
}

// ---- building blocks ----

void AudioLifecycleCoordinator::stopIfNeeded(Then done) {
    if (state_ == AudioLifecycleState::inactive) {
        transition(AudioLifecycleState::inactive);
        return done();
    }
    transition(AudioLifecycleState::stopping);
    runStop(false, [this, done] {
        transition(AudioLifecycleState::inactive);
        done();
    });
}

void AudioLifecycleCoordinator::startOnce(ThenResult done) {
    trace("startOnce entered");
    if (!userEnabled_) return done(false);
    transition(AudioLifecycleState::starting);
    runStart([this, done](bool started) {
        if (started) {
            resetFailureBudgetIfStable();
            lastSuccessfulStart_ = now();
            transition(AudioLifecycleState::running);
            return done(true);
        }
        const bool counts = !path_.failureCounts || path_.failureCounts();
        // Tear down whatever the failed start left half-built. The owner has recorded the error.
        runStop(false, [this, done, counts] {
            if (counts) {
                if (!failureWindowStart_) failureWindowStart_ = now();
                ++failureCount_;
            }
            transition(AudioLifecycleState::failed);
            done(false);
        });
    });
}

void AudioLifecycleCoordinator::recover(ThenResult done) {
    if (recoveryActive_) return done(false);
    recoveryActive_ = true;
    const std::uint64_t generation = ++recoveryGeneration_;
    transition(AudioLifecycleState::recovering);
    runStop(false, [this, generation, done] {
        if (!userEnabled_ || recoveryGeneration_ != generation) return endRecovery(false, done);
        recoverAttempt(generation, 0, done);
    });
}

// One pass of the retry loop; `attempt` counts the attempts this recovery has made.
void AudioLifecycleCoordinator::recoverAttempt(std::uint64_t generation, std::size_t attempt, ThenResult done) {
    if (failureCount_ >= failureLimit_) {
        transition(AudioLifecycleState::failed);
        return endRecovery(false, done);
    }
    startOnce([this, generation, attempt, done](bool started) {
        if (started) return endRecovery(true, done);
        constexpr std::size_t retries = std::size(retryDelaysNanoseconds_);
        if (attempt < retries) transition(AudioLifecycleState::recovering);
        if (attempt == retries) {
            transition(AudioLifecycleState::failed);
            return endRecovery(false, done);
        }
        if (!userEnabled_) return endRecovery(false, done);
        const std::size_t next = attempt + 1;
        if (recoveryGeneration_ != generation) return endRecovery(false, done);
        sleepFor(retryDelaysNanoseconds_[next - 1], [this, generation, next, done] {
            // A sleep or an on/off change during the back-off takes over; the state is theirs to set.
            if (!userEnabled_ || recoveryGeneration_ != generation) return endRecovery(false, done);
            recoverAttempt(generation, next, done);
        });
    });
}

void AudioLifecycleCoordinator::endRecovery(bool result, const ThenResult& done) {
    recoveryActive_ = false;
    done(result);
}

void AudioLifecycleCoordinator::transition(AudioLifecycleState state) {
    state_ = state;
    MainLoop::current().post([weak = weak_from_this(), state] {
        if (auto self = weak.lock()) self->publishState_(state);
    });
}

// Called from a successful start, before its time is recorded.
void AudioLifecycleCoordinator::resetFailureBudgetIfStable() {
    if (atLeastElapsed(lastSuccessfulStart_, stableResetNanoseconds_) ||
        atLeastElapsed(failureWindowStart_, failureWindowNanoseconds_)) {
        clearFailureBudget();
    }
}

void AudioLifecycleCoordinator::clearFailureBudget() {
    failureCount_ = 0;
    failureWindowStart_.reset();
    lastSuccessfulStart_.reset();
}

} // namespace tolvo
