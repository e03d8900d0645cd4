#include "control/EQController.h"

#include "audio/AudioTapError.h"
#include "audio/BufferedEQProcessor.h"
#include "audio/DeviceQueries.h"
#include "audio/SystemEQProcessor.h"
#include "audio/hal/AudioHardware.h"
#include "control/EQSettings.h"
#include "control/SettingsStore.h"
#include "control/SleepWakeMonitor.h"
#include "diagnostics/EQLog.h"
#include "dsp/RenderTiming.h"
#include "dsp/SpectrumAnalyzer.h"
#include "dsp/StreamStats.h"

#include <QPointer>

#include <cstdio>
#include <exception>
#include <utility>

namespace tolvo {

namespace {

constexpr std::chrono::nanoseconds monitorInterval = std::chrono::seconds{1};
constexpr std::chrono::nanoseconds spectrumInterval = std::chrono::nanoseconds{std::chrono::seconds{1}} / 30;

EQController*& sharedInstance() {
    static EQController* instance = nullptr; // kept for the life of the process
    return instance;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    const int length = std::snprintf(nullptr, 0, pattern, args...);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern, args...);
    text.pop_back();
    return text;
}

void stopTimer(std::optional<MainLoop::TimerId>& timer) {
    if (timer && MainLoop::hasCurrent()) MainLoop::current().stopTimer(*timer);
    timer.reset();
}

// A processor's device or rate change, handed to the shared controller rather than to a captured one.
void requestRestartForConfigurationChange() {
    MainLoop::current().post([] { EQController::shared().requestRestart(AudioLifecycleTrigger::deviceChange); });
}

// One second of the monitor, in the order the statistics line prints it.
struct PollFigures {
    std::int64_t frames = 0;
    float peak = 0;
    std::int64_t late = 0;
    std::int64_t callbacks = 0;
    double maxGapMs = 0;
    double maxWorkMs = 0;
    std::string extra;
};

} // namespace

EQController& EQController::shared() {
    EQController*& instance = sharedInstance();
    if (!instance) instance = new EQController(Dependencies{});
    return *instance;
}

void EQController::replaceSharedForTesting(std::optional<Dependencies> dependencies) {
    EQController*& instance = sharedInstance();
    delete std::exchange(instance, nullptr);
    if (dependencies) instance = new EQController(std::move(*dependencies));
}

EQController::EQController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      config_(EQSettings::loadConfig()),
      useBufferedMode_(EQSettings::bufferedMode()) {}

EQController::~EQController() {
    stopTimer(spectrumTimer_);
    stopProcessor();
}

// ---- observable properties ----

void EQController::setConfig(const EQConfig& config) {
    config_ = config;
    emit configChanged();
    pushConfig();
    EQSettings::saveGains(config_.bands);
    SettingsStore::setDouble(EQSettings::Key::outputGain, config_.outputGain);
}

void EQController::setBypassed(bool bypassed) {
    isBypassed_ = bypassed;
    emit isBypassedChanged();
    pushConfig();
}

void EQController::setSpectrum(std::vector<float> levels) {
    spectrum_ = std::move(levels);
    emit spectrumChanged();
}

void EQController::setRunningState(bool running) {
    isRunning_ = running;
    emit isRunningChanged();
}

void EQController::setStatus(Status status) {
    status_ = std::move(status);
    emit statusChanged();
}

void EQController::setDiagnostics(std::string diagnostics) {
    diagnostics_ = std::move(diagnostics);
    emit diagnosticsChanged();
}

// Bypass feeds a flat curve; the limiter and the output stage still run.
void EQController::pushConfig() {
    std::vector<EQBand> bands = config_.bands;
    double outputGain = config_.outputGain;
    if (isBypassed_) {
        for (EQBand& band : bands) band.gain = 0;
        outputGain = 0;
    }
    if (processor_) processor_->update(bands, outputGain);
    if (buffered_) buffered_->update(bands, outputGain);
}

// ---- operations ----

void EQController::apply(const EQPreset& preset) {
    EQConfig next = config_;
    preset.applyTo(next);
    setConfig(next);
}

void EQController::reset() {
    EQConfig next = config_;
    for (EQBand& band : next.bands) band.gain = 0;
    next.outputGain = 0;
    setConfig(next);
}

void EQController::setRunning(bool on) {
    SettingsStore::setBool(EQSettings::Key::eqEnabled, on);
    EQLog::trace("setRunning(" + EQLog::describe(on) + ") called");
    MainLoop::current().post([self = QPointer(this), on] {
        if (!self) return;
        EQLog::trace("setRunning task started");
        self->lifecycle().setUserEnabled(on, [] { EQLog::trace("setRunning task finished awaiting setUserEnabled"); });
    });
}

void EQController::restorePreviousState() {
    const bool wasEnabled = SettingsStore::boolValue(EQSettings::Key::eqEnabled);
    EQLog::trace("restorePreviousState called, wasEnabled=" + EQLog::describe(wasEnabled));
    if (!wasEnabled) return;
    MainLoop::current().post([self = QPointer(this)] {
        if (!self) return;
        EQLog::trace("restore task started");
        self->lifecycle().setUserEnabled(true, [] { EQLog::trace("restore task finished"); });
    });
}

void EQController::observeWake() {
    if (observingWake_) return;
    observingWake_ = true;
    SleepWakeMonitor& monitor = SleepWakeMonitor::shared();
    connect(&monitor, &SleepWakeMonitor::willSleep, this, [] {
        EQLog::trace("willSleepNotification received");
        MainLoop::current().post([] { EQController::shared().lifecycle().sleep(); });
    });
    connect(&monitor, &SleepWakeMonitor::didWake, this, [] {
        EQLog::trace("didWakeNotification received");
        MainLoop::current().post([] { EQController::shared().lifecycle().wake(); });
    });
}

void EQController::startSpectrum() {
    if (spectrumTimer_) return;
    spectrumTimer_ = MainLoop::current().startTimer(spectrumInterval, [self = QPointer(this)] {
        if (self) self->refreshSpectrum();
    });
}

void EQController::stopSpectrum() {
    stopTimer(spectrumTimer_);
    setSpectrum(std::vector<float>(SpectrumAnalyzer::bandCount, 0.0f));
}

void EQController::refreshSpectrum() {
    if (!isRunning_) return;
    if (buffered_)
        setSpectrum(buffered_->spectrum().levels());
    else if (processor_)
        setSpectrum(processor_->spectrum().levels());
}

void EQController::stopProcessor() {
    stopMonitor();
    if (processor_) {
        processor_->stop();
        processor_.reset();
    }
    if (buffered_) {
        buffered_->stop();
        buffered_.reset();
    }
}

AudioLifecycleCoordinator& EQController::lifecycle() {
    if (!lifecycle_) {
        const QPointer<EQController> self(this);
        lifecycle_ = AudioLifecycleCoordinator::create(
            [self] { return self && self->startAudioPath(); },
            [self] {
                if (self) self->stopProcessor();
            },
            [self](AudioLifecycleState state) {
                if (self) self->handleLifecycleState(state);
            },
            dependencies_.sleeper, dependencies_.executor);
    }
    return *lifecycle_;
}

// ---- the audio path ----

bool EQController::startAudioPath() {
    try {
        if (useBufferedMode_)
            startBufferedProcessor();
        else
            startSingleDeviceProcessor();
        lastError_.reset();
        return true;
    } catch (const std::exception& error) {
        // AudioTapError describes itself through what(); the engine's error passes through as is.
        lastError_ = error.what();
        EQLog::trace("start failed: " + *lastError_);
        return false;
    }
}

void EQController::startSingleDeviceProcessor() {
    auto processor = std::make_unique<SystemEQProcessor>(
        static_cast<int>(config_.bands.size()),
        dependencies_.processorSleeper ? dependencies_.processorSleeper : SystemEQProcessor::realSleep);
    processor->onConfigurationChange = requestRestartForConfigurationChange;
    // The stored configuration as it is: bypass takes effect at the next push.
    try {
        processor->start(config_.bands, config_.outputGain);
    } catch (const AudioTapError& error) {
        if (error.isPermissionDenied()) failedWithPermissionDenied_ = true;
        throw;
    }
    processor_ = std::move(processor);
    primeMonitorState();
    setDiagnostics(format("%s · %.0f kHz", processor_->outputDeviceName().c_str(), processor_->sampleRate() / 1000));
    startMonitor();
}

void EQController::startBufferedProcessor() {
    auto buffered = std::make_unique<BufferedEQProcessor>(
        static_cast<int>(config_.bands.size()), EQSettings::bufferLatencyMs(),
        dependencies_.processorSleeper ? dependencies_.processorSleeper : SystemEQProcessor::realSleep);
    buffered->onConfigurationChange = requestRestartForConfigurationChange;
    buffered->start(config_.bands, config_.outputGain);
    buffered_ = std::move(buffered);
    primeMonitorState();
    setDiagnostics(format("%s · %d ms buffer", buffered_->outputDeviceName().c_str(),
                          static_cast<int>(buffered_->latencyMilliseconds())));
    startMonitor();
}

void EQController::handleLifecycleState(AudioLifecycleState state) {
    setRunningState(state == AudioLifecycleState::running);
    switch (state) {
    case AudioLifecycleState::running:
    case AudioLifecycleState::stopping: break; // the monitor's first poll says more
    case AudioLifecycleState::starting:
    case AudioLifecycleState::recovering: setStatus(EQStatus::Starting{}); break;
    case AudioLifecycleState::inactive:
    case AudioLifecycleState::sleeping:
        if (std::exchange(failedWithPermissionDenied_, false))
            setStatus(EQStatus::PermissionDenied{});
        else
            setStatus(EQStatus::Off{});
        break;
    case AudioLifecycleState::failed:
        if (std::exchange(failedWithPermissionDenied_, false))
            setStatus(EQStatus::PermissionDenied{});
        else
            setStatus(EQStatus::Failed{lastError_.value_or("Couldn't start")});
        break;
    }
}

// ---- the signal monitor and restart policy ----

void EQController::primeMonitorState() {
    startedAt_ = Clock::current().wallNow();
    hasEverCapturedSignal_ = false;
    silentSeconds_ = 0;
    recoveredThisSilence_ = false;
    refreshedThisSilence_ = false;
    lastCapturedFrames_ = 0;
}

void EQController::startMonitor() {
    stopMonitor();
    monitor_ = MainLoop::current().startTimer(monitorInterval, [self = QPointer(this)] {
        if (self) self->poll();
    });
}

void EQController::stopMonitor() { stopTimer(monitor_); }

void EQController::poll() {
    if (!isRunning_) return;

    PollFigures figures;
    RenderTiming::Snapshot timing;
    if (buffered_) {
        const StereoRingBuffer::Snapshot ring = buffered_->ringSnapshot();
        timing = buffered_->timingSnapshot();
        figures.frames = ring.framesWritten - lastCapturedFrames_;
        lastCapturedFrames_ = ring.framesWritten;
        figures.peak = ring.peak;
        figures.extra = format(" · buffered %lld · underruns %lld", static_cast<long long>(ring.buffered),
                               static_cast<long long>(ring.underruns));
    } else if (processor_) {
        processor_->traceAudioThreadReports();
        const StreamStats::Snapshot stream = processor_->stats().snapshot();
        timing = processor_->timing().snapshot();
        figures.frames = stream.frames;
        figures.peak = stream.peak;
    } else {
        return;
    }
    figures.late = timing.lateCallbacks;
    figures.callbacks = timing.callbacks;
    figures.maxGapMs = timing.maxGapMs;
    figures.maxWorkMs = timing.maxWorkMs;

    const bool signal = figures.peak > 0;
    if (signal) hasEverCapturedSignal_ = true;

    // Only where a missing permission shows as silence: a server that refuses the tap outright has
    // already failed the start, and a quiet machine is no sign of anything.
    if (!hasEverCapturedSignal_ && startedAt_ && Clock::current().wallNow() - *startedAt_ > permissionGrace_ &&
        hal::capturePermissionFailsSilently()) {
        EQLog::trace("no signal within grace period — permission likely not granted");
        failedWithPermissionDenied_ = true;
        setStatus(EQStatus::PermissionDenied{});
        // The stored on/off choice stays, so the next launch tries again.
        MainLoop::current().post([self = QPointer(this)] {
            if (self) self->lifecycle().setUserEnabled(false);
        });
        return;
    }

    if (signal) {
        silentSeconds_ = 0;
        recoveredThisSilence_ = false;
        refreshedThisSilence_ = false;
        restartTimestamps_.clear();
    } else {
        ++silentSeconds_;
        if (buffered_ && silentSeconds_ >= 2 && !refreshedThisSilence_ && AudioActivity::isAnyProcessPlaying()) {
            refreshedThisSilence_ = true;
            if (buffered_->refreshTap()) {
                EQLog::trace("tap silent while audio plays — refreshed in place");
                return;
            }
        }
        const std::int64_t restartThreshold = buffered_ ? 5 : 2;
        if (silentSeconds_ >= restartThreshold && !recoveredThisSilence_ && AudioActivity::isAnyProcessPlaying()) {
            recoveredThisSilence_ = true;
            EQLog::trace("tap still silent after " + std::to_string(silentSeconds_) + "s — restarting");
            requestRestart(AudioLifecycleTrigger::tapWedged);
            return;
        }
    }

    if (signal)
        setStatus(EQStatus::Capturing{figures.peak, figures.late});
    else
        setStatus(EQStatus::Idle{});

    EQLog::trace(format("frames %lld/s · peak %.4f · late %lld/%lld · maxGap %.1fms · work %.2fms%s",
                        static_cast<long long>(figures.frames), static_cast<double>(figures.peak),
                        static_cast<long long>(figures.late), static_cast<long long>(figures.callbacks),
                        figures.maxGapMs, figures.maxWorkMs, figures.extra.c_str()));
}

void EQController::requestRestart(AudioLifecycleTrigger trigger) {
    const Clock::WallTime now = Clock::current().wallNow();
    std::erase_if(restartTimestamps_, [now](Clock::WallTime at) { return now - at > restartWindow_; });

    if (restartTimestamps_.size() >= maxRestartsInWindow_) {
        EQLog::trace("too many restarts (" + std::to_string(restartTimestamps_.size()) + ") in " +
                     std::to_string(restartWindow_.count()) + "s — giving up, turning off");
        restartTimestamps_.clear();
        setRunning(false);
        return;
    }
    // Recorded even when the coordinator then ignores the restart (it restarts only from running).
    restartTimestamps_.push_back(now);
    MainLoop::current().post([self = QPointer(this), trigger] {
        if (self) self->lifecycle().restart(trigger);
    });
}

} // namespace tolvo
