#pragma once

#include "audio/GraphEventListener.h"
#include "control/AudioLifecycleTrigger.h"
#include "runtime/Clock.h"
#include "runtime/MainLoop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvo {

// Once a second while the audio path runs: reads the path's counters, says whether sound flows,
// writes the statistics line and heals what can fail on this machine:
// - a missing recording permission, where the audio graph shows it as silence (audio off);
// - where a tap can go silent while its sources play: a silent tap while another process plays is
//   refreshed in place (buffered path) or the path is restarted;
// - elsewhere: a stream of another process that does not reach the tap is joined to it again, and
//   restarted when still unjoined; a path whose cycles stop while streams play is restarted;
// - a path playing on a device other than the default one is rebuilt.
// Restarts for a wedged path that follow each other without sound getting through are limited
// (3 in 20 s, then the equalizer turns off); rebuilds asked for while one is pending or running
// become one rebuild for the latest state.
// A path that is suspended while nothing plays has nothing to watch: the monitor then sleeps (no
// poll, no statistics line) until the audio graph says a stream of another process started or
// the default output device changed.
// Main thread only.
class SignalMonitor {
public:
    // One second of the path, in the order the statistics line prints it.
    struct Figures {
        std::int64_t frames = 0;
        float peak = 0;
        std::int64_t late = 0;
        std::int64_t callbacks = 0;
        double maxGapMs = 0;
        double maxWorkMs = 0;
        std::string extra;
    };

    // What the monitor reads of its owner and asks of it.
    class Host {
    public:
        virtual ~Host() = default;
        // The counters since the previous read, reset by reading; none while no path runs.
        virtual std::optional<Figures> readFigures() = 0;
        // Whether the running path is the buffered one.
        virtual bool runsBuffered() const = 0;
        // The buffered path's own refresh of its tap; false when the tap refused it.
        virtual bool refreshTap() = 0;
        virtual void showCapturing(float peak, std::int64_t glitches) = 0;
        virtual void showIdle() = 0;
        // No signal ever came through: the permission is missing. The owner turns audio off.
        virtual void permissionMissing() = 0;
        // Stops and starts the path again; `done` runs on the main loop once that has completed.
        virtual void rebuild(AudioLifecycleTrigger trigger, std::function<void()> done) = 0;
        // Too many restarts: turns the equalizer off for good.
        virtual void giveUp() = 0;
    };

    explicit SignalMonitor(Host& host);
    ~SignalMonitor();

    SignalMonitor(const SignalMonitor&) = delete;
    SignalMonitor& operator=(const SignalMonitor&) = delete;

    // A path has just started: a new silent stretch and grace period.
    void prime();
    // Polls once a second on the main loop until stop(), except while asleep.
    void start();
    void stop();
    void poll();
    // Whether it sleeps until a stream starts.
    bool asleep() const noexcept { return asleep_; }

    // A device or rate change, or a wedged path. Only wedged paths count towards giving up.
    void requestRestart(AudioLifecycleTrigger trigger);
    // A start is reading the state it builds for: changes asked for before now are part of it.
    void buildingPath();

private:
    // Each answers true when the poll ends there (no status, no statistics line).
    bool checkSilentTap(bool signal);
    bool checkPath(const Figures& figures);
    bool checkOutputDevice();
    // Nothing flows, nothing is being healed or rebuilt, and no other process plays.
    bool nothingToWatch(const Figures& figures) const;
    void startTimer();
    void fallAsleep();
    void wake(const char* why);
    void rebuildDone();

    Host& host_;
    std::optional<MainLoop::TimerId> timer_;
    bool started_ = false;
    bool asleep_ = false;
    GraphEventListener streamListener_; // both while started
    GraphEventListener deviceListener_;
    std::optional<Clock::WallTime> startedAt_;
    bool hasEverCapturedSignal_ = false;
    std::int64_t silentSeconds_ = 0; // consecutive polls that found the fault being watched
    bool recoveredThisSilence_ = false;
    bool refreshedThisSilence_ = false;
    std::int64_t offDefaultSeconds_ = 0;
    std::vector<Clock::WallTime> restartTimestamps_;
    bool rebuildInFlight_ = false;
    bool rebuildAgain_ = false;
    // Tells late completions that the monitor is gone.
    std::shared_ptr<SignalMonitor*> self_;

    static constexpr std::size_t maxRestartsInWindow_ = 3;
    static constexpr std::chrono::seconds restartWindow_{20};
    static constexpr std::chrono::seconds permissionGrace_{8};
    static constexpr std::int64_t refreshAfterSeconds_ = 2;
    static constexpr std::int64_t singleDeviceRestartSeconds_ = 2;
    static constexpr std::int64_t bufferedRestartSeconds_ = 5;
    static constexpr std::int64_t offDefaultRebuildSeconds_ = 2;
};

} // namespace tolvo
