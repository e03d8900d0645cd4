#include "control/AudioPathController.h"

#include "audio/AudioTapError.h"
#include "audio/BufferedEQProcessor.h"
#include "audio/DeviceQueries.h"
#include "audio/HeldTap.h"
#include "audio/SystemEQProcessor.h"
#include "audio/graph/AudioEngine.h"
#include "control/EQModel.h"
#include "control/EQSettings.h"
#include "control/SettingsStore.h"
#include "control/SleepWakeMonitor.h"
#include "diagnostics/DiagnosticRecorder.h"
#include "diagnostics/EQLog.h"
#include "dsp/RenderTiming.h"
#include "dsp/SpectrumAnalyzer.h"
#include "dsp/StreamStats.h"

#include <QPointer>

#include <algorithm>
#include <exception>
#include <utility>

namespace tolvo {

namespace {

// How long the session manager may take to move the streams back before we look.
constexpr std::chrono::nanoseconds handBackCheckDelay = std::chrono::seconds{1};
constexpr int handBackChecks = 3;
constexpr std::chrono::nanoseconds spectrumInterval = std::chrono::nanoseconds{std::chrono::seconds{1}} / 30;
// While waiting for the sound server: its news can come before we listen or not come at all (a
// device that was there all along while a read failed), so the wait also looks now and then.
constexpr std::chrono::nanoseconds soundServerPoll = std::chrono::seconds{2};

void stopTimer(std::optional<MainLoop::TimerId>& timer) {
    if (timer && MainLoop::hasCurrent()) MainLoop::current().stopTimer(*timer);
    timer.reset();
}

// What the status line says of a failed start.
std::string userDescription(const std::exception& error) {
    if (const auto* tap = dynamic_cast<const AudioTapError*>(&error)) return tap->userDescription();
    if (const auto* engine = dynamic_cast<const graph::EngineError*>(&error))
        return "Couldn't start the audio output: " + AudioTapError::describeStatus(engine->code());
    return error.what();
}

} // namespace

// The coordinator runs the parts of its operations one after another, so the main loop and the
// executor never touch this at once. The executor's parts hold it rather than the controller,
// which may be gone by then.
struct AudioPathController::PathWork {
    explicit PathWork(ProcessorSleeper processorSleeper) : sleeper(std::move(processorSleeper)) {}

    // Executor: builds the path from what the main loop put here; false when it failed, with the
    // failure recorded.
    bool start();
    // Executor.
    void tearDown(bool rebuilding);

    const ProcessorSleeper sleeper;
    // What a started processor reports on the main loop: its device or rate changed (the path is
    // rebuilt), the rate its device's cycles run at did (the description follows), or the default
    // output did (the path moves there).
    std::function<void()> onConfigurationChange;
    std::function<void()> onSampleRateChange;
    std::function<void()> onOutputDeviceChange;
    // What the next start builds from.
    EQConfig config;
    bool buffered = false;
    double latencyMilliseconds = 0;
    std::vector<std::string> excludedApps;
    bool diagnosticRecording = true;
    std::uint64_t diagnosticLimitBytes = 0;
    // The start's outcome, until the main loop takes it.
    std::unique_ptr<SystemEQProcessor> startedSingle;
    std::unique_ptr<BufferedEQProcessor> startedBuffered;
    struct Failure {
        std::string description; // in plain words
        bool permissionDenied = false;
        bool mayBeRetried = false; // anything but a refusal
        bool serverAway = false;   // the sound server was not there to build on
    };
    std::optional<Failure> failure;
    // Whether the last failed start spends the coordinator's failure budget (executor only).
    bool lastFailureCounts = true;
    // Let go of on the main loop, fading out; torn down here.
    std::unique_ptr<SystemEQProcessor> leavingSingle;
    std::unique_ptr<BufferedEQProcessor> leavingBuffered;
    // The tap of the path torn down for a rebuild: its streams stay in it, silent, rather than
    // playing unequalized on the hardware until the next start's tap has taken them.
    std::unique_ptr<HeldTap> heldTap;
};

bool AudioPathController::PathWork::start() {
    try {
        if (buffered) {
            auto processor = std::make_unique<BufferedEQProcessor>(static_cast<int>(config.bands.size()),
                                                                   latencyMilliseconds, sleeper);
            processor->onConfigurationChange = onConfigurationChange;
            processor->setCorrection(config.correction);
            processor->excludeApplications(excludedApps);
            processor->start(config.bands, config.outputGain);
            startedBuffered = std::move(processor);
        } else {
            auto processor = std::make_unique<SystemEQProcessor>(static_cast<int>(config.bands.size()), sleeper);
            processor->onConfigurationChange = onConfigurationChange;
            processor->onSampleRateChange = onSampleRateChange;
            processor->onOutputDeviceChange = onOutputDeviceChange;
            processor->setCorrection(config.correction);
            processor->excludeApplications(excludedApps);
            processor->setDiagnosticRecording(diagnosticRecording, diagnosticLimitBytes);
            // A rebuild's streams were held silent and come up from silence; any other start takes
            // over sound that plays unequalized, at its level.
            processor->start(config.bands, config.outputGain, heldTap != nullptr);
            startedSingle = std::move(processor);
        }
        heldTap.reset(); // its streams are in the new tap now
        return true;
    } catch (const std::exception& error) {
        // The trace log keeps the error's own description; the status line says it in plain words.
        EQLog::trace(std::string("start failed: ") + error.what());
        const auto* tapError = dynamic_cast<const AudioTapError*>(&error);
        const bool refused = tapError && tapError->isPermissionDenied();
        // Whatever step failed, a server that is gone, restarting or not ours is what to say.
        const std::string away = refused ? std::string() : SoundServer::waitingDescription(SoundServer::presence());
        failure = Failure{away.empty() ? userDescription(error) : away, refused && !buffered, !refused, !away.empty()};
        lastFailureCounts = away.empty();
        heldTap.reset();
        return false;
    }
}

void AudioPathController::PathWork::tearDown(bool rebuilding) {
    if (leavingSingle) {
        if (rebuilding) heldTap = leavingSingle->stopKeepingTap();
        leavingSingle.reset(); // a processor stops when it goes
    }
    if (leavingBuffered) {
        if (rebuilding) heldTap = leavingBuffered->stopKeepingTap();
        leavingBuffered.reset();
    }
    if (!rebuilding) heldTap.reset(); // the streams go back to where they would play without us
}

AudioPathController::AudioPathController(EQModel& model, Dependencies dependencies)
    : model_(model),
      dependencies_(std::move(dependencies)),
      pathWork_(std::make_shared<PathWork>(dependencies_.processorSleeper ? dependencies_.processorSleeper
                                                                           : realSleep)),
      useBufferedMode_(EQSettings::bufferedMode()) {
    // A processor may report after this is gone.
    pathWork_->onConfigurationChange = [self = QPointer(this)] {
        MainLoop::current().post([self] {
            if (self) self->requestRestart(AudioLifecycleTrigger::deviceChange);
        });
    };
    pathWork_->onSampleRateChange = [self = QPointer(this)] {
        if (self) self->describeSingleDevicePath();
    };
    pathWork_->onOutputDeviceChange = [self = QPointer(this)] {
        if (self) self->moveToDefaultOutput();
    };
    connect(&model_, &EQModel::configChanged, this, &AudioPathController::pushConfig);
    connect(&model_, &EQModel::isBypassedChanged, this, &AudioPathController::pushConfig);
    connect(&model_, &EQModel::excludedAppsChanged, this, &AudioPathController::pushExcludedApps);
    connect(&model_, &EQModel::diagnosticRecordingChanged, this, &AudioPathController::pushDiagnosticRecording);
}

// What the coordinator's executor may still be working on goes with its last holder.
AudioPathController::~AudioPathController() {
    stopTimer(spectrumTimer_);
    stopTimer(serverPoll_);
    stopAdoptedProcessors();
}

// ---- what the model announces ----

void AudioPathController::pushConfig() {
    const EQConfig played = model_.playedConfig();
    if (processor_) {
        processor_->setCorrection(played.correction);
        processor_->update(played.bands, played.outputGain);
    }
    if (buffered_) {
        buffered_->setCorrection(played.correction);
        buffered_->update(played.bands, played.outputGain);
    }
}

void AudioPathController::pushExcludedApps() {
    if (processor_) processor_->excludeApplications(model_.excludedApps());
    if (buffered_) buffered_->excludeApplications(model_.excludedApps());
}

void AudioPathController::pushDiagnosticRecording() {
    const bool on = model_.diagnosticRecording();
    if (processor_) processor_->setDiagnosticRecording(on, EQSettings::diagnosticRecordingLimitBytes());
    if (!on) {
        // What was queued is written before the folder is emptied.
        if (processor_) processor_->recorder().flushPendingWork();
        if (const auto directory = EQLog::diagnosticsDirectory()) DiagnosticRecorder::removeRecordings(*directory);
    }
}

// ---- observable properties ----

void AudioPathController::setSpectrum(std::vector<float> levels) {
    spectrum_ = std::move(levels);
    emit spectrumChanged();
}

void AudioPathController::setRunningState(bool running) {
    isRunning_ = running;
    emit isRunningChanged();
    followSpectrumTimer();
}

void AudioPathController::setStatus(Status status) {
    status_ = std::move(status);
    emit statusChanged();
}

void AudioPathController::setDiagnostics(std::string diagnostics) {
    diagnostics_ = std::move(diagnostics);
    emit diagnosticsChanged();
}

// ---- operations ----

void AudioPathController::setRunning(bool on, std::function<void()> done) {
    SettingsStore::setBool(EQSettings::Key::eqEnabled, on);
    EQLog::trace("setRunning(" + EQLog::describe(on) + ") called");
    MainLoop::current().post([self = QPointer(this), on, finished = noteRunRequest(on, std::move(done))] {
        if (!self) return;
        EQLog::trace("setRunning task started");
        self->lifecycle().setUserEnabled(on, [finished] {
            EQLog::trace("setRunning task finished awaiting setUserEnabled");
            finished();
        });
    });
}

// A start still under way counts as on and a stop as off; once none is left, a path that failed
// to start counts as off, as the panel shows it, unless it waits for the sound server to come back.
bool AudioPathController::runningRequested() const {
    return wantsRunning_ && (pendingRunRequests_ > 0 || lifecycleState_ != AudioLifecycleState::failed ||
                             waitingForSoundServer_);
}

// Every wish goes to the coordinator through here, so runningRequested() knows where the wishes
// handed over so far lead.
AudioLifecycleCoordinator::Completion AudioPathController::noteRunRequest(bool on, std::function<void()> done) {
    wantsRunning_ = on;
    ++pendingRunRequests_;
    return [self = QPointer(this), done = std::move(done)] {
        if (self) --self->pendingRunRequests_;
        if (done) done();
    };
}

void AudioPathController::restorePreviousState() {
    const bool wasEnabled = SettingsStore::boolValue(EQSettings::Key::eqEnabled);
    EQLog::trace("restorePreviousState called, wasEnabled=" + EQLog::describe(wasEnabled));
    if (!wasEnabled) return;
    MainLoop::current().post([self = QPointer(this), finished = noteRunRequest(true, {})] {
        if (!self) return;
        EQLog::trace("restore task started");
        self->lifecycle().setUserEnabled(true, [finished] {
            EQLog::trace("restore task finished");
            finished();
        });
    });
}

void AudioPathController::observeWake(SleepWakeMonitor& monitor) {
    if (sleepWake_) return;
    sleepWake_ = &monitor;
    connect(&monitor, &SleepWakeMonitor::willSleep, this, [self = QPointer(this)] {
        EQLog::trace("willSleepNotification received");
        MainLoop::current().post([self] {
            if (self) self->lifecycle().sleep();
        });
    });
    connect(&monitor, &SleepWakeMonitor::didWake, this, [self = QPointer(this)] {
        EQLog::trace("didWakeNotification received");
        MainLoop::current().post([self] {
            if (self) self->lifecycle().wake();
        });
    });
}

void AudioPathController::startSpectrum() {
    spectrumShown_ = true;
    followSpectrumTimer();
}

void AudioPathController::stopSpectrum() {
    spectrumShown_ = false;
    followSpectrumTimer();
    setSpectrum(std::vector<float>(SpectrumAnalyzer::bandCount, 0.0f));
}

// The 30 Hz timer runs only while the panel shows a spectrum that audio feeds: nothing wakes for a
// closed panel or a path that is off.
void AudioPathController::followSpectrumTimer() {
    const bool wanted = spectrumShown_ && isRunning_;
    if (!wanted) {
        stopTimer(spectrumTimer_);
    } else if (!spectrumTimer_) {
        spectrumTimer_ = MainLoop::current().startTimer(spectrumInterval, [self = QPointer(this)] {
            if (self) self->refreshSpectrum();
        });
    }
}

void AudioPathController::refreshSpectrum() {
    if (!isRunning_) return;
    if (buffered_)
        setSpectrum(buffered_->spectrum().levels());
    else if (processor_)
        setSpectrum(processor_->spectrum().levels());
}

void AudioPathController::stopAdoptedProcessors() {
    monitor_.stop();
    model_.stopFollowingOutput();
    if (processor_) {
        processor_->stop();
        processor_.reset();
    }
    if (buffered_) {
        buffered_->stop();
        buffered_.reset();
    }
}

void AudioPathController::stopProcessor() {
    stopAdoptedProcessors();
    PathWork& work = *pathWork_;
    work.startedSingle.reset();
    work.startedBuffered.reset();
    work.leavingSingle.reset();
    work.leavingBuffered.reset();
    work.heldTap.reset();
}

AudioLifecycleCoordinator& AudioPathController::lifecycle() {
    if (!lifecycle_) {
        const QPointer<AudioPathController> self(this);
        AudioLifecycleCoordinator::Sleeper fadeTimer = dependencies_.fadeTimer;
        if (!fadeTimer) {
            fadeTimer = [](std::uint64_t nanoseconds, std::function<void()> resume) {
                MainLoop::current().postAfter(std::chrono::nanoseconds{nanoseconds}, std::move(resume));
            };
        }
        lifecycle_ = AudioLifecycleCoordinator::create(
            {.prepareStart =
                 [self] {
                     if (self) self->prepareStart();
                 },
             .start = [work = pathWork_] { return work->start(); },
             .failureCounts = [work = pathWork_] { return work->lastFailureCounts; },
             .afterStart =
                 [self] {
                     if (self) self->adoptPath();
                 },
             .detach =
                 [self, fadeTimer](bool rebuilding, std::function<void()> ready) {
                     const std::chrono::nanoseconds fade =
                         self ? self->detachPath(rebuilding) : std::chrono::nanoseconds{0};
                     if (fade == fade.zero()) return ready();
                     fadeTimer(static_cast<std::uint64_t>(fade.count()), std::move(ready));
                 },
             .tearDown = [work = pathWork_](bool rebuilding) { work->tearDown(rebuilding); }},
            [self](AudioLifecycleState state) {
                if (self) self->handleLifecycleState(state);
            },
            dependencies_.sleeper, dependencies_.executor);
    }
    return *lifecycle_;
}

// ---- the audio path ----

// Before a start, what it builds from: the live configuration, and the settings it reads.
void AudioPathController::prepareStart() {
    monitor_.buildingPath();
    // The device's own curve goes into the first design of the equalizer.
    model_.loadDefaultOutputProfile();
    pathWork_->config = model_.playedConfig(); // a rebuild while A/B is on plays A/B from its first block
    pathWork_->buffered = useBufferedMode_;
    pathWork_->excludedApps = model_.excludedApps();
    pathWork_->diagnosticRecording = model_.diagnosticRecording();
    pathWork_->diagnosticLimitBytes = EQSettings::diagnosticRecordingLimitBytes();
    if (useBufferedMode_) pathWork_->latencyMilliseconds = EQSettings::bufferLatencyMs();
}

// After a start: the path becomes ours, with what changed while it was built.
void AudioPathController::adoptPath() {
    PathWork& work = *pathWork_;
    if (work.failure) {
        lastError_ = work.failure->description;
        if (work.failure->permissionDenied) failedWithPermissionDenied_ = true;
        lastStartMayBeRetried_ = work.failure->mayBeRetried;
        lastStartFoundNoServer_ = work.failure->serverAway;
        work.failure.reset();
        return;
    }
    lastError_.reset();
    lastStartFoundNoServer_ = false;
    const bool configChanged = !(work.config == model_.playedConfig());
    if (work.startedSingle) {
        processor_ = std::move(work.startedSingle);
        adoptSingleDeviceProcessor();
    } else if (work.startedBuffered) {
        buffered_ = std::move(work.startedBuffered);
        adoptBufferedProcessor();
    }
    if (configChanged) pushConfig();
    if (work.excludedApps != model_.excludedApps()) pushExcludedApps();
    model_.setOutputPlaying(true);
}

void AudioPathController::adoptSingleDeviceProcessor() {
    processor_->setDiagnosticRecording(model_.diagnosticRecording(), EQSettings::diagnosticRecordingLimitBytes());
    processor_->startMainLoopWork();
    lastCapturedFrames_ = 0;
    monitor_.prime();
    describeSingleDevicePath();
    monitor_.start();
}

// The new default output takes the sound where it plays, nothing rebuilt: with per-device EQ its
// own curve is given to the equalizer as the path moves, so the first block there plays it. A path
// that cannot move, or that is being built or torn down, is rebuilt for the new device.
void AudioPathController::moveToDefaultOutput() {
    if (!processor_) return requestRestart(AudioLifecycleTrigger::deviceChange);
    try {
        const bool moved = processor_->moveToDefaultDevice([this] { model_.loadDefaultOutputProfile(); });
        if (!moved) return;
    } catch (const AudioTapError& error) {
        EQLog::trace(std::string("output not moved: ") + error.what() + " — rebuilding");
        return requestRestart(AudioLifecycleTrigger::deviceChange);
    }
    describeSingleDevicePath();
    model_.setOutputPlaying(true);
}

// The device and the rate the equalizer runs at, which follows the device's cycles.
void AudioPathController::describeSingleDevicePath() {
    if (!processor_) return;
    setDiagnostics(EQLog::format("%s · %.0f kHz", processor_->outputDeviceName().c_str(), processor_->sampleRate() / 1000));
}

void AudioPathController::adoptBufferedProcessor() {
    lastCapturedFrames_ = 0;
    monitor_.prime();
    setDiagnostics(EQLog::format("%s · %d ms buffer", buffered_->outputDeviceName().c_str(),
                          static_cast<int>(buffered_->latencyMilliseconds())));
    monitor_.start();
}

// The path stops being ours and fades out; answers how long the fade needs to play before the
// executor tears the path down. A path that is not rebuilt hands the sound back without a hole:
// it glides to a flat curve and plays it until the streams play on their own again.
std::chrono::nanoseconds AudioPathController::detachPath(bool rebuilding) {
    monitor_.stop();
    std::chrono::nanoseconds fade{0};
    if (processor_) {
        fade = std::max(fade, rebuilding ? processor_->fadeOut() : processor_->fadeToFlat());
        pathWork_->leavingSingle = std::move(processor_);
    }
    if (buffered_) {
        fade = std::max(fade, buffered_->fadeOut());
        pathWork_->leavingBuffered = std::move(buffered_);
    }
    model_.setOutputPlaying(false);
    return fade;
}

void AudioPathController::handleLifecycleState(AudioLifecycleState state) {
    lifecycleState_ = state;
    setRunningState(state == AudioLifecycleState::running);
    // The machine's sleep waits for the stop that its notification leads to.
    if (sleepWake_) sleepWake_->followLifecycle(state);
    if (state == AudioLifecycleState::inactive || state == AudioLifecycleState::failed) {
        checkStreamsHandedBackSoon(handBackChecks);
    }
    // Waiting lasts through the attempts its news leads to, until one runs or the user turns off.
    if (state == AudioLifecycleState::failed) setWaitingForSoundServer(lastStartFoundNoServer_);
    if (state == AudioLifecycleState::running || state == AudioLifecycleState::inactive ||
        state == AudioLifecycleState::sleeping)
        setWaitingForSoundServer(false);
    switch (state) {
    case AudioLifecycleState::running:
    case AudioLifecycleState::stopping: break; // the monitor's first poll says more
    case AudioLifecycleState::starting:
    case AudioLifecycleState::recovering: setStatus(EQStatus::Starting{}); break;
    case AudioLifecycleState::inactive:
        // A/B compares with the equalizer while it is on; turned off, the next on is equalized.
        if (model_.isBypassed()) model_.setBypassed(false);
        [[fallthrough]];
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

void AudioPathController::setWaitingForSoundServer(bool waiting) {
    if (waiting == waitingForSoundServer_) {
        if (waiting) onSoundServerNews(); // a failed attempt: the device may have come meanwhile
        return;
    }
    waitingForSoundServer_ = waiting;
    if (waiting) {
        EQLog::trace("sound server away — waiting for a default output device");
        serverListener_.install(graph::GraphEvent::defaultSinkChanged, [self = QPointer(this)] {
            if (self) self->onSoundServerNews();
        });
        serverPoll_ = MainLoop::current().startTimer(soundServerPoll, [self = QPointer(this)] {
            if (self) self->onSoundServerNews();
        });
        onSoundServerNews(); // it may have come back before we listened
    } else {
        serverListener_.remove();
        stopTimer(serverPoll_);
    }
    emit waitingForSoundServerChanged();
}

void AudioPathController::onSoundServerNews() {
    if (!waitingForSoundServer_ || lifecycleState_ != AudioLifecycleState::failed) return;
    const SoundServer::Presence presence = SoundServer::presence();
    if (presence != SoundServer::Presence::ready) {
        // What is missing may have changed (PipeWire back, its session manager not yet).
        const std::string words = SoundServer::waitingDescription(presence);
        if (!words.empty() && words != lastError_) {
            lastError_ = words;
            setStatus(EQStatus::Failed{words});
        }
        return;
    }
    EQLog::trace("default output device back — starting again");
    lifecycle().retry();
}

// ---- what the monitor reads and asks ----

std::optional<SignalMonitor::Figures> AudioPathController::readFigures() {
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

bool AudioPathController::runsBuffered() const { return buffered_ != nullptr; }

bool AudioPathController::refreshTap() { return buffered_ && buffered_->refreshTap(); }

void AudioPathController::showCapturing(float peak, std::int64_t glitches) { setStatus(EQStatus::Capturing{peak, glitches}); }

void AudioPathController::showIdle() { setStatus(EQStatus::Idle{}); }

void AudioPathController::permissionMissing() {
    failedWithPermissionDenied_ = true;
    setStatus(EQStatus::PermissionDenied{});
    // The stored on/off choice stays, so the next launch tries again.
    MainLoop::current().post([self = QPointer(this), finished = noteRunRequest(false, {})] {
        if (self) self->lifecycle().setUserEnabled(false, finished);
    });
}

void AudioPathController::rebuild(AudioLifecycleTrigger trigger, std::function<void()> done) {
    MainLoop::current().post([self = QPointer(this), trigger, done = std::move(done)] {
        if (!self) return;
        self->lifecycle().restart(trigger, [self, done] {
            if (!self) return;
            // A rebuild that failed while the server was away or its objects were changing is
            // tried again with back-off, rather than leaving the user's equalizer off.
            // One that found no server waits for the server's default output device instead.
            if (self->lifecycleState_ == AudioLifecycleState::failed && self->lastStartMayBeRetried_ &&
                !self->lastStartFoundNoServer_)
                self->lifecycle().retry();
            done();
        });
    });
}

void AudioPathController::giveUp() { setRunning(false); }

void AudioPathController::requestRestart(AudioLifecycleTrigger trigger) { monitor_.requestRestart(trigger); }

// The session manager settles the streams a moment after our tap goes, so this looks again a few
// times rather than trusting the first look.
void AudioPathController::checkStreamsHandedBackSoon(int remaining) {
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
