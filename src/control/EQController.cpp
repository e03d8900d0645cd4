#include "control/EQController.h"

#include "audio/AudioTapError.h"
#include "audio/BufferedEQProcessor.h"
#include "audio/DeviceQueries.h"
#include "audio/HeldTap.h"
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

#include <exception>
#include <utility>

namespace tolvo {

namespace {

// How long the session manager may take to move the streams back before we look.
constexpr std::chrono::nanoseconds handBackCheckDelay = std::chrono::seconds{1};
constexpr int handBackChecks = 3;
constexpr std::chrono::nanoseconds spectrumInterval = std::chrono::nanoseconds{std::chrono::seconds{1}} / 30;

EQController*& sharedInstance() {
    static EQController* instance = nullptr; // kept for the life of the process
    return instance;
}

void stopTimer(std::optional<MainLoop::TimerId>& timer) {
    if (timer && MainLoop::hasCurrent()) MainLoop::current().stopTimer(*timer);
    timer.reset();
}

// A processor's device or rate change, handed to the shared controller rather than to a captured one.
void requestRestartForConfigurationChange() {
    MainLoop::current().post([] { EQController::shared().requestRestart(AudioLifecycleTrigger::deviceChange); });
}

// What the status line says of a failed start.
std::string userDescription(const std::exception& error) {
    if (const auto* tap = dynamic_cast<const AudioTapError*>(&error)) return tap->userDescription();
    if (const auto* engine = dynamic_cast<const hal::EngineError*>(&error))
        return "Couldn't start the audio output (error " + std::to_string(engine->status()) + ")";
    return error.what();
}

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
    followSpectrumTimer();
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
    spectrumShown_ = true;
    followSpectrumTimer();
}

void EQController::stopSpectrum() {
    spectrumShown_ = false;
    followSpectrumTimer();
    setSpectrum(std::vector<float>(SpectrumAnalyzer::bandCount, 0.0f));
}

// The 30 Hz timer runs only while the panel shows a spectrum that audio feeds: nothing wakes for a
// closed panel or a path that is off.
void EQController::followSpectrumTimer() {
    const bool wanted = spectrumShown_ && isRunning_;
    if (!wanted) {
        stopTimer(spectrumTimer_);
    } else if (!spectrumTimer_) {
        spectrumTimer_ = MainLoop::current().startTimer(spectrumInterval, [self = QPointer(this)] {
            if (self) self->refreshSpectrum();
        });
    }
}

void EQController::refreshSpectrum() {
    if (!isRunning_) return;
    if (buffered_)
        setSpectrum(buffered_->spectrum().levels());
    else if (processor_)
        setSpectrum(processor_->spectrum().levels());
}

void EQController::stopProcessor() {
    stopProcessorKeepingTap();
    heldTap_.reset();
}

// The coordinator's stop: a start may follow at once (a rebuild), so the streams stay in the old
// tap, silent, rather than playing unequalized on the hardware until the new tap takes them.
void EQController::stopProcessorKeepingTap() {
    monitor_.stop();
    if (processor_) {
        heldTap_ = processor_->stopKeepingTap();
        processor_.reset();
    }
    if (buffered_) {
        heldTap_ = buffered_->stopKeepingTap();
        buffered_.reset();
    }
}

AudioLifecycleCoordinator& EQController::lifecycle() {
    if (!lifecycle_) {
        const QPointer<EQController> self(this);
        lifecycle_ = AudioLifecycleCoordinator::create(
            [self] { return self && self->startAudioPath(); },
            [self] {
                if (self) self->stopProcessorKeepingTap();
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
    monitor_.buildingPath();
    try {
        if (useBufferedMode_)
            startBufferedProcessor();
        else
            startSingleDeviceProcessor();
        lastError_.reset();
        heldTap_.reset(); // its streams are in the new tap now
        return true;
    } catch (const std::exception& error) {
        // The trace log keeps the error's own description; the status line says it in plain words.
        EQLog::trace(std::string("start failed: ") + error.what());
        lastError_ = userDescription(error);
        const auto* tapError = dynamic_cast<const AudioTapError*>(&error);
        lastStartMayBeRetried_ = !(tapError && tapError->isPermissionDenied());
        heldTap_.reset();
        return false;
    }
}

void EQController::startSingleDeviceProcessor() {
    auto processor = std::make_unique<SystemEQProcessor>(
        static_cast<int>(config_.bands.size()),
        dependencies_.processorSleeper ? dependencies_.processorSleeper : realSleep);
    processor->onConfigurationChange = requestRestartForConfigurationChange;
    processor->onSampleRateChange = [] { EQController::shared().describeSingleDevicePath(); };
    // The stored configuration as it is: bypass takes effect at the next push.
    try {
        processor->start(config_.bands, config_.outputGain);
    } catch (const AudioTapError& error) {
        if (error.isPermissionDenied()) failedWithPermissionDenied_ = true;
        throw;
    }
    processor_ = std::move(processor);
    lastCapturedFrames_ = 0;
    monitor_.prime();
    describeSingleDevicePath();
    monitor_.start();
}

// The device and the rate the equalizer runs at, which follows the device's cycles.
void EQController::describeSingleDevicePath() {
    if (!processor_) return;
    setDiagnostics(EQLog::format("%s · %.0f kHz", processor_->outputDeviceName().c_str(), processor_->sampleRate() / 1000));
}

void EQController::startBufferedProcessor() {
    auto buffered = std::make_unique<BufferedEQProcessor>(
        static_cast<int>(config_.bands.size()), EQSettings::bufferLatencyMs(),
        dependencies_.processorSleeper ? dependencies_.processorSleeper : realSleep);
    buffered->onConfigurationChange = requestRestartForConfigurationChange;
    buffered->start(config_.bands, config_.outputGain);
    buffered_ = std::move(buffered);
    lastCapturedFrames_ = 0;
    monitor_.prime();
    setDiagnostics(EQLog::format("%s · %d ms buffer", buffered_->outputDeviceName().c_str(),
                          static_cast<int>(buffered_->latencyMilliseconds())));
    monitor_.start();
}

void EQController::handleLifecycleState(AudioLifecycleState state) {
    lifecycleState_ = state;
    setRunningState(state == AudioLifecycleState::running);
    // No start follows at once: the streams go back to where they would play without us.
    if (state != AudioLifecycleState::starting) heldTap_.reset();
    if (state == AudioLifecycleState::inactive || state == AudioLifecycleState::failed) {
        checkStreamsHandedBackSoon(handBackChecks);
    }
    // The machine's sleep waits for the stop that its notification leads to.
    if (observingWake_) SleepWakeMonitor::shared().followLifecycle(state);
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

// ---- what the monitor reads and asks ----

std::optional<SignalMonitor::Figures> EQController::readFigures() {
    if (!isRunning_) return std::nullopt;
    SignalMonitor::Figures figures;
    RenderTiming::Snapshot timing;
    if (buffered_) {
        const StereoRingBuffer::Snapshot ring = buffered_->ringSnapshot();
        timing = buffered_->timingSnapshot();
        figures.frames = ring.framesWritten - lastCapturedFrames_;
        lastCapturedFrames_ = ring.framesWritten;
        figures.peak = ring.peak;
        figures.extra = EQLog::format(" · buffered %lld · underruns %lld", static_cast<long long>(ring.buffered),
                                      static_cast<long long>(ring.underruns));
    } else if (processor_) {
        processor_->traceAudioThreadReports();
        const StreamStats::Snapshot stream = processor_->stats().snapshot();
        timing = processor_->timing().snapshot();
        figures.frames = stream.frames;
        figures.peak = stream.peak;
    } else {
        return std::nullopt;
    }
    figures.late = timing.lateCallbacks;
    figures.callbacks = timing.callbacks;
    figures.maxGapMs = timing.maxGapMs;
    figures.maxWorkMs = timing.maxWorkMs;
    return figures;
}

bool EQController::runsBuffered() const { return buffered_ != nullptr; }

bool EQController::refreshTap() { return buffered_ && buffered_->refreshTap(); }

void EQController::showCapturing(float peak, std::int64_t glitches) { setStatus(EQStatus::Capturing{peak, glitches}); }

void EQController::showIdle() { setStatus(EQStatus::Idle{}); }

void EQController::permissionMissing() {
    failedWithPermissionDenied_ = true;
    setStatus(EQStatus::PermissionDenied{});
    // The stored on/off choice stays, so the next launch tries again.
    MainLoop::current().post([self = QPointer(this)] {
        if (self) self->lifecycle().setUserEnabled(false);
    });
}

void EQController::rebuild(AudioLifecycleTrigger trigger, std::function<void()> done) {
    MainLoop::current().post([self = QPointer(this), trigger, done = std::move(done)] {
        if (!self) return;
        self->lifecycle().restart(trigger, [self, done] {
            if (!self) return;
            // A rebuild that failed while the server was away or its objects were changing is
            // tried again with back-off, rather than leaving the user's equalizer off.
            if (self->lifecycleState_ == AudioLifecycleState::failed && self->lastStartMayBeRetried_)
                self->lifecycle().retry();
            done();
        });
    });
}

void EQController::giveUp() { setRunning(false); }

void EQController::requestRestart(AudioLifecycleTrigger trigger) { monitor_.requestRestart(trigger); }

// The session manager settles the streams a moment after our tap goes, so this looks again a few
// times rather than trusting the first look.
void EQController::checkStreamsHandedBackSoon(int remaining) {
    MainLoop::current().postAfter(handBackCheckDelay, [self = QPointer(this), remaining] {
        if (!self || self->isRunning_) return;
        if (AudioActivity::strandedStreams() != 0) {
            EQLog::trace("streams left on no device after the stop — handing them to the default device");
            AudioActivity::handStrandedStreamsToDefault();
        }
        if (remaining > 1) self->checkStreamsHandedBackSoon(remaining - 1);
    });
}

} // namespace tolvo
