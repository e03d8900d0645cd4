#include "control/SignalMonitor.h"

#include "audio/DeviceQueries.h"
#include "audio/graph/AudioGraph.h"
#include "diagnostics/EQLog.h"

#include <string>
#include <utility>

namespace tolvo {

namespace {
constexpr std::chrono::nanoseconds monitorInterval = std::chrono::seconds{1};

bool capturePermissionFailsSilently() {
    const std::shared_ptr<graph::AudioGraph> audio = graph::installed();
    return audio && audio->capturePermissionFailsSilently();
}

bool captureCanGoSilent() {
    const std::shared_ptr<graph::AudioGraph> audio = graph::installed();
    return audio && audio->captureCanGoSilentWhileSourcesPlay();
}
} // namespace

SignalMonitor::SignalMonitor(Host& host) : host_(host), self_(std::make_shared<SignalMonitor*>(this)) {}

SignalMonitor::~SignalMonitor() { stop(); }

void SignalMonitor::prime() {
    startedAt_ = Clock::current().wallNow();
    hasEverCapturedSignal_ = false;
    silentSeconds_ = 0;
    recoveredThisSilence_ = false;
    refreshedThisSilence_ = false;
    offDefaultSeconds_ = 0;
    // The restart history spans paths: only sound getting through clears it.
}

void SignalMonitor::start() {
    stop();
    started_ = true;
    // Listened to all along, not only while asleep: news that comes while the poll that falls
    // asleep runs is told after it, on this loop. A new default device (or a server that came
    // back) is watched as well, for a path that missed the change.
    streamListener_.install(graph::GraphEvent::streamStarted, [weak = std::weak_ptr(self_)] {
        if (const auto self = weak.lock()) (*self)->wake("stream started");
    });
    deviceListener_.install(graph::GraphEvent::defaultSinkChanged, [weak = std::weak_ptr(self_)] {
        if (const auto self = weak.lock()) (*self)->wake("default output changed");
    });
    startTimer();
}

void SignalMonitor::stop() {
    if (timer_ && MainLoop::hasCurrent()) MainLoop::current().stopTimer(*timer_);
    timer_.reset();
    streamListener_.remove();
    deviceListener_.remove();
    started_ = false;
    asleep_ = false;
}

void SignalMonitor::startTimer() {
    timer_ = MainLoop::current().startTimer(monitorInterval, [weak = std::weak_ptr(self_)] {
        if (const auto self = weak.lock()) (*self)->poll();
    });
}

// The poll's own reads were the last: the first poll after waking covers the second after it.
void SignalMonitor::fallAsleep() {
    if (timer_) MainLoop::current().stopTimer(*timer_);
    timer_.reset();
    asleep_ = true;
    EQLog::trace("nothing playing — monitor paused until a stream starts");
}

void SignalMonitor::wake(const char* why) {
    if (!asleep_) return;
    asleep_ = false;
    EQLog::trace(std::string(why) + " — monitor resumed");
    // What was slept through is no fault, and a stream that has only just started may take a
    // moment to come through: the watched stretches and the grace for the first signal begin now.
    silentSeconds_ = 0;
    recoveredThisSilence_ = false;
    refreshedThisSilence_ = false;
    if (!hasEverCapturedSignal_) startedAt_ = Clock::current().wallNow();
    startTimer();
}

bool SignalMonitor::nothingToWatch(const Figures& figures) const {
    return figures.frames == 0 && figures.callbacks == 0 && offDefaultSeconds_ == 0 && !rebuildInFlight_ &&
           AudioActivity::unlinkedTapSources() == 0 && !AudioActivity::isAnyTapSourcePlaying();
}

void SignalMonitor::poll() {
    const std::optional<Figures> read = host_.readFigures();
    if (!read) return;
    const Figures& figures = *read;

    const bool signal = figures.peak > 0;
    if (signal) hasEverCapturedSignal_ = true;

    // Only where a missing permission shows as silence: a server that refuses the tap outright has
    // already failed the start, and a quiet machine is no sign of anything.
    if (!hasEverCapturedSignal_ && startedAt_ && Clock::current().wallNow() - *startedAt_ > permissionGrace_ &&
        capturePermissionFailsSilently()) {
        EQLog::trace("no signal within grace period — permission likely not granted");
        host_.permissionMissing();
        return;
    }

    // The output first: a path left on a device that went, or on a server that went, is a change of
    // the machine, not a wedged path.
    if (checkOutputDevice()) return;
    if (captureCanGoSilent() ? checkSilentTap(signal) : checkPath(figures)) return;

    if (signal)
        host_.showCapturing(figures.peak, figures.late);
    else
        host_.showIdle();
    EQLog::trace(EQLog::format("frames %lld/s · peak %.4f · late %lld/%lld · maxGap %.1fms · work %.2fms%s",
                               static_cast<long long>(figures.frames), static_cast<double>(figures.peak),
                               static_cast<long long>(figures.late), static_cast<long long>(figures.callbacks),
                               figures.maxGapMs, figures.maxWorkMs, figures.extra.c_str()));
    if (started_ && !asleep_ && nothingToWatch(figures)) fallAsleep();
}

// A capture that can wedge: silence while another process plays is the fault.
bool SignalMonitor::checkSilentTap(bool signal) {
    if (signal) {
        silentSeconds_ = 0;
        recoveredThisSilence_ = false;
        refreshedThisSilence_ = false;
        restartTimestamps_.clear();
        return false;
    }
    ++silentSeconds_;
    const bool buffered = host_.runsBuffered();
    if (buffered && silentSeconds_ >= refreshAfterSeconds_ && !refreshedThisSilence_ &&
        AudioActivity::isAnyTapSourcePlaying()) {
        refreshedThisSilence_ = true;
        if (host_.refreshTap()) {
            EQLog::trace("tap silent while audio plays — refreshed in place");
            return true;
        }
    }
    const std::int64_t threshold = buffered ? bufferedRestartSeconds_ : singleDeviceRestartSeconds_;
    if (silentSeconds_ >= threshold && !recoveredThisSilence_ && AudioActivity::isAnyTapSourcePlaying()) {
        recoveredThisSilence_ = true;
        EQLog::trace("tap still silent after " + std::to_string(silentSeconds_) + "s — restarting");
        requestRestart(AudioLifecycleTrigger::tapWedged);
        return true;
    }
    return false;
}

// A tap that delivers what its sources send: silence is theirs (a pause, a stream of zeros, a path
// suspended because nothing plays). What fails is a stream that does not reach the tap, and a path
// whose cycles stop while streams play. A stream just started or a path just waking shows either
// for a moment, so the fault must hold for the same seconds as a silent tap.
bool SignalMonitor::checkPath(const Figures& figures) {
    const std::uint32_t unlinked = AudioActivity::unlinkedTapSources();
    const bool stalled = unlinked == 0 && figures.frames == 0 && AudioActivity::isAnyTapSourcePlaying();
    if (unlinked == 0 && !stalled) {
        silentSeconds_ = 0;
        recoveredThisSilence_ = false;
        refreshedThisSilence_ = false;
        if (figures.frames > 0) restartTimestamps_.clear(); // sound gets through
        return false;
    }
    ++silentSeconds_;
    if (unlinked > 0 && silentSeconds_ >= refreshAfterSeconds_ && !refreshedThisSilence_) {
        refreshedThisSilence_ = true;
        if (AudioActivity::relinkTapSources()) {
            EQLog::trace("tap silent while audio plays — refreshed in place");
            return true;
        }
    }
    const std::int64_t threshold = host_.runsBuffered() ? bufferedRestartSeconds_ : singleDeviceRestartSeconds_;
    if (silentSeconds_ >= threshold && !recoveredThisSilence_) {
        recoveredThisSilence_ = true;
        EQLog::trace("tap still silent after " + std::to_string(silentSeconds_) + "s — restarting");
        requestRestart(AudioLifecycleTrigger::tapWedged);
        return true;
    }
    return false;
}

// A device change the path missed (made while it started), or a server that went and came back,
// leaves it playing where nobody listens.
bool SignalMonitor::checkOutputDevice() {
    if (OutputDevice::pathsOffDefault() == 0) {
        offDefaultSeconds_ = 0;
        return false;
    }
    if (++offDefaultSeconds_ < offDefaultRebuildSeconds_) return false;
    offDefaultSeconds_ = 0;
    EQLog::trace("output not on the default device — rebuilding");
    requestRestart(AudioLifecycleTrigger::deviceChange);
    return true;
}

void SignalMonitor::requestRestart(AudioLifecycleTrigger trigger) {
    if (trigger == AudioLifecycleTrigger::tapWedged) {
        const Clock::WallTime now = Clock::current().wallNow();
        std::erase_if(restartTimestamps_, [now](Clock::WallTime at) { return now - at > restartWindow_; });
        if (restartTimestamps_.size() >= maxRestartsInWindow_) {
            EQLog::trace("too many restarts (" + std::to_string(restartTimestamps_.size()) + ") in " +
                         std::to_string(restartWindow_.count()) + "s — giving up, turning off");
            restartTimestamps_.clear();
            host_.giveUp();
            return;
        }
        // Recorded even when the coordinator then ignores the restart (it restarts only from running).
        restartTimestamps_.push_back(now);
    }
    if (rebuildInFlight_) {
        rebuildAgain_ = true;
        return;
    }
    rebuildInFlight_ = true;
    rebuildAgain_ = false;
    host_.rebuild(trigger, [weak = std::weak_ptr(self_)] {
        if (const auto self = weak.lock()) (*self)->rebuildDone();
    });
}

void SignalMonitor::buildingPath() { rebuildAgain_ = false; }

// What changed after the rebuild read the state gets one more rebuild.
void SignalMonitor::rebuildDone() {
    rebuildInFlight_ = false;
    if (std::exchange(rebuildAgain_, false)) requestRestart(AudioLifecycleTrigger::configurationChange);
}

} // namespace tolvo
