#include "control/EQController.h"

#include "audio/AudioTapError.h"
#include "audio/BufferedEQProcessor.h"
#include "audio/DeviceQueries.h"
#include "audio/HeldTap.h"
#include "audio/SystemEQProcessor.h"
#include "control/CorrectionFile.h"
#include "control/DeviceProfiles.h"
#include "control/EQSettings.h"
#include "control/ExcludedApps.h"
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
    if (const auto* engine = dynamic_cast<const graph::EngineError*>(&error))
        return "Couldn't start the audio output: " + AudioTapError::describeStatus(engine->code());
    return error.what();
}

} // namespace

// The coordinator runs the parts of its operations one after another, so the main loop and the
// executor never touch this at once. The executor's parts hold it rather than the controller,
// which may be gone by then.
struct EQController::PathWork {
    explicit PathWork(ProcessorSleeper processorSleeper) : sleeper(std::move(processorSleeper)) {}

    // Executor: builds the path from what the main loop put here; false when it failed, with the
    // failure recorded.
    bool start();
    // Executor.
    void tearDown(bool rebuilding);

    const ProcessorSleeper sleeper;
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

bool EQController::PathWork::start() {
    try {
        if (buffered) {
            auto processor = std::make_unique<BufferedEQProcessor>(static_cast<int>(config.bands.size()),
                                                                   latencyMilliseconds, sleeper);
            processor->onConfigurationChange = requestRestartForConfigurationChange;
            processor->setCorrection(config.correction);
            processor->excludeApplications(excludedApps);
            processor->start(config.bands, config.outputGain);
            startedBuffered = std::move(processor);
        } else {
            auto processor = std::make_unique<SystemEQProcessor>(static_cast<int>(config.bands.size()), sleeper);
            processor->onConfigurationChange = requestRestartForConfigurationChange;
            processor->onSampleRateChange = [] { EQController::shared().describeSingleDevicePath(); };
            processor->onOutputDeviceChange = [] { EQController::shared().moveToDefaultOutput(); };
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

void EQController::PathWork::tearDown(bool rebuilding) {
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
      pathWork_(std::make_shared<PathWork>(dependencies_.processorSleeper ? dependencies_.processorSleeper
                                                                           : realSleep)),
      useBufferedMode_(EQSettings::bufferedMode()),
      perDeviceEQ_(EQSettings::perDeviceEQ()),
      excludedApps_(ExcludedApps::load()),
      diagnosticRecording_(EQSettings::diagnosticRecording()) {}

// What the coordinator's executor may still be working on goes with its last holder.
EQController::~EQController() {
    stopTimer(spectrumTimer_);
    stopTimer(serverPoll_);
    stopAdoptedProcessors();
}

// ---- observable properties ----

void EQController::setConfig(const EQConfig& config) {
    config_ = config;
    emit configChanged();
    pushConfig();
    saveConfig();
}

// The top-level gains always follow, so turning per-device settings off keeps what was heard last.
void EQController::saveConfig() {
    EQSettings::saveGains(config_.bands);
    EQSettings::saveCorrection(config_.correction);
    SettingsStore::setDouble(EQSettings::Key::outputGain, config_.outputGain);
    if (!perDeviceEQ_) return;
    if (!profileIdentity_) followDefaultOutputDevice();
    if (profileIdentity_) DeviceProfiles::save(*profileIdentity_, config_);
}

void EQController::setPerDeviceEQ(bool enabled) {
    if (enabled == perDeviceEQ_) return;
    perDeviceEQ_ = enabled;
    SettingsStore::setBool(EQSettings::Key::perDeviceEQ, enabled);
    EQLog::trace("per-device EQ " + std::string(enabled ? "on" : "off"));
    emit perDeviceEQChanged();
    if (enabled) {
        followDefaultOutputDevice();
        adoptDeviceProfile(profileIdentity_);
        keepProfileOfPlayingOutput();
        listenForRouteChanges();
    } else {
        routeListener_.remove();
        EQSettings::saveGains(config_.bands);
        SettingsStore::setDouble(EQSettings::Key::outputGain, config_.outputGain);
    }
}

bool EQController::setExcluded(const std::string& name, bool excluded) {
    const std::optional<std::string> application = ExcludedApps::normalized(QString::fromStdString(name));
    if (!application) return false;
    const auto listed = std::find(excludedApps_.begin(), excludedApps_.end(), *application);
    if ((listed != excludedApps_.end()) == excluded) return true;
    if (excluded)
        excludedApps_.push_back(*application);
    else
        excludedApps_.erase(listed);
    ExcludedApps::save(excludedApps_);
    EQLog::trace("application " + *application + (excluded ? " left alone" : " equalized again"));
    emit excludedAppsChanged();
    pushExcludedApps();
    return true;
}

void EQController::pushExcludedApps() {
    if (processor_) processor_->excludeApplications(excludedApps_);
    if (buffered_) buffered_->excludeApplications(excludedApps_);
}

void EQController::setDiagnosticRecording(bool on) {
    if (on == diagnosticRecording_) return;
    diagnosticRecording_ = on;
    SettingsStore::setBool(EQSettings::Key::diagnosticRecording, on);
    EQLog::trace("diagnostic recording " + std::string(on ? "on" : "off"));
    if (processor_) processor_->setDiagnosticRecording(on, EQSettings::diagnosticRecordingLimitBytes());
    if (!on) {
        // What was queued is written before the folder is emptied.
        if (processor_) processor_->recorder().flushPendingWork();
        if (const auto directory = EQLog::diagnosticsDirectory()) DiagnosticRecorder::removeRecordings(*directory);
    }
    emit diagnosticRecordingChanged();
}

void EQController::followDefaultOutputDevice() {
    const std::optional<graph::NodeId> device = OutputDevice::defaultDeviceID();
    profileDevice_ = device.value_or(graph::kNone);
    profileIdentity_ = device ? OutputDevice::identity(*device) : std::nullopt;
}

void EQController::adoptDeviceProfile(const std::optional<std::string>& identity) {
    EQConfig next = EQSettings::loadConfig();
    if (identity) {
        if (std::optional<EQConfig> profile = DeviceProfiles::load(*identity)) next = std::move(*profile);
    }
    // The band ids stay, so views keyed by them keep their selection.
    for (std::size_t index = 0; index < next.bands.size() && index < config_.bands.size(); ++index)
        next.bands[index].id = config_.bands[index].id;
    if (next == config_) return;
    config_ = std::move(next);
    emit configChanged();
    pushConfig();
}

// The curve an output first plays with per-device EQ on becomes its own; without this it would
// later start from whatever another output stored last.
void EQController::keepProfileOfPlayingOutput() {
    if (!perDeviceEQ_ || !profileIdentity_ || (!processor_ && !buffered_)) return;
    if (!DeviceProfiles::has(*profileIdentity_)) DeviceProfiles::save(*profileIdentity_, config_);
}

void EQController::listenForRouteChanges() {
    routeListener_.remove();
    if (!perDeviceEQ_ || profileDevice_ == graph::kNone || (!processor_ && !buffered_)) return;
    routeListener_.install(graph::GraphEvent::routeChanged, [self = QPointer(this)] {
        if (self) self->onRouteChange();
    });
}

// The same device plays on another route of its card: another output to the user.
void EQController::onRouteChange() {
    if (!perDeviceEQ_ || profileDevice_ == graph::kNone) return;
    const std::optional<std::string> identity = OutputDevice::identity(profileDevice_);
    if (!identity || identity == profileIdentity_) return;
    EQLog::trace("output route changed — loading the profile of " + *identity);
    profileIdentity_ = identity;
    adoptDeviceProfile(profileIdentity_);
    keepProfileOfPlayingOutput();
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

// Bypass feeds a flat curve without the correction; the limiter and the output stage still run.
EQConfig EQController::playedConfig() const {
    EQConfig played = config_;
    if (isBypassed_) {
        for (EQBand& band : played.bands) band.gain = 0;
        played.outputGain = 0;
        played.correction.reset();
    }
    return played;
}

void EQController::pushConfig() {
    const EQConfig played = playedConfig();
    if (processor_) {
        processor_->setCorrection(played.correction);
        processor_->update(played.bands, played.outputGain);
    }
    if (buffered_) {
        buffered_->setCorrection(played.correction);
        buffered_->update(played.bands, played.outputGain);
    }
}

// ---- operations ----

void EQController::apply(const EQPreset& preset) {
    EQConfig next = config_;
    preset.applyTo(next);
    setConfig(next);
}

std::string EQController::importCorrection(const std::filesystem::path& path) {
    const CorrectionFile::Imported imported = CorrectionFile::read(path); // throws, changing nothing
    EQConfig next = config_;
    next.correction = imported.profile;
    setConfig(next);
    const std::string summary = imported.summary();
    EQLog::trace("correction imported — " + summary);
    return summary;
}

bool EQController::setCorrectionEnabled(bool enabled) {
    if (!config_.correction) return false;
    if (config_.correction->enabled == enabled) return true;
    EQConfig next = config_;
    next.correction->enabled = enabled;
    setConfig(next);
    return true;
}

void EQController::removeCorrection() {
    if (!config_.correction) return;
    EQConfig next = config_;
    next.correction.reset();
    setConfig(next);
}

void EQController::exportChain(const std::filesystem::path& path) const {
    CorrectionFile::write(path, CorrectionFile::chainText(config_));
}

void EQController::reset() {
    EQConfig next = config_;
    for (EQBand& band : next.bands) band.gain = 0;
    next.outputGain = 0;
    setConfig(next);
}

void EQController::setRunning(bool on, std::function<void()> done) {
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
bool EQController::runningRequested() const {
    return wantsRunning_ && (pendingRunRequests_ > 0 || lifecycleState_ != AudioLifecycleState::failed ||
                             waitingForSoundServer_);
}

// Every wish goes to the coordinator through here, so runningRequested() knows where the wishes
// handed over so far lead.
AudioLifecycleCoordinator::Completion EQController::noteRunRequest(bool on, std::function<void()> done) {
    wantsRunning_ = on;
    ++pendingRunRequests_;
    return [self = QPointer(this), done = std::move(done)] {
        if (self) --self->pendingRunRequests_;
        if (done) done();
    };
}

void EQController::restorePreviousState() {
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

void EQController::stopAdoptedProcessors() {
    monitor_.stop();
    routeListener_.remove();
    if (processor_) {
        processor_->stop();
        processor_.reset();
    }
    if (buffered_) {
        buffered_->stop();
        buffered_.reset();
    }
}

void EQController::stopProcessor() {
    stopAdoptedProcessors();
    PathWork& work = *pathWork_;
    work.startedSingle.reset();
    work.startedBuffered.reset();
    work.leavingSingle.reset();
    work.leavingBuffered.reset();
    work.heldTap.reset();
}

AudioLifecycleCoordinator& EQController::lifecycle() {
    if (!lifecycle_) {
        const QPointer<EQController> self(this);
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
void EQController::prepareStart() {
    monitor_.buildingPath();
    // The device's own curve goes into the first design of the equalizer.
    if (perDeviceEQ_) {
        followDefaultOutputDevice();
        adoptDeviceProfile(profileIdentity_);
    }
    pathWork_->config = playedConfig(); // a rebuild while A/B is on plays A/B from its first block
    pathWork_->buffered = useBufferedMode_;
    pathWork_->excludedApps = excludedApps_;
    pathWork_->diagnosticRecording = diagnosticRecording_;
    pathWork_->diagnosticLimitBytes = EQSettings::diagnosticRecordingLimitBytes();
    if (useBufferedMode_) pathWork_->latencyMilliseconds = EQSettings::bufferLatencyMs();
}

// After a start: the path becomes ours, with what changed while it was built.
void EQController::adoptPath() {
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
    const bool configChanged = !(work.config == playedConfig());
    if (work.startedSingle) {
        processor_ = std::move(work.startedSingle);
        adoptSingleDeviceProcessor();
    } else if (work.startedBuffered) {
        buffered_ = std::move(work.startedBuffered);
        adoptBufferedProcessor();
    }
    if (configChanged) pushConfig();
    if (work.excludedApps != excludedApps_) pushExcludedApps();
    keepProfileOfPlayingOutput();
    listenForRouteChanges();
}

void EQController::adoptSingleDeviceProcessor() {
    processor_->setDiagnosticRecording(diagnosticRecording_, EQSettings::diagnosticRecordingLimitBytes());
    processor_->startMainLoopWork();
    lastCapturedFrames_ = 0;
    monitor_.prime();
    describeSingleDevicePath();
    monitor_.start();
}

// The new default output takes the sound where it plays, nothing rebuilt: with per-device EQ its
// own curve is given to the equalizer as the path moves, so the first block there plays it. A path
// that cannot move, or that is being built or torn down, is rebuilt for the new device.
void EQController::moveToDefaultOutput() {
    if (!processor_) return requestRestart(AudioLifecycleTrigger::deviceChange);
    try {
        const bool moved = processor_->moveToDefaultDevice([this] {
            if (!perDeviceEQ_) return;
            followDefaultOutputDevice();
            adoptDeviceProfile(profileIdentity_);
        });
        if (!moved) return;
    } catch (const AudioTapError& error) {
        EQLog::trace(std::string("output not moved: ") + error.what() + " — rebuilding");
        return requestRestart(AudioLifecycleTrigger::deviceChange);
    }
    describeSingleDevicePath();
    keepProfileOfPlayingOutput();
    listenForRouteChanges();
}

// The device and the rate the equalizer runs at, which follows the device's cycles.
void EQController::describeSingleDevicePath() {
    if (!processor_) return;
    setDiagnostics(EQLog::format("%s · %.0f kHz", processor_->outputDeviceName().c_str(), processor_->sampleRate() / 1000));
}

void EQController::adoptBufferedProcessor() {
    lastCapturedFrames_ = 0;
    monitor_.prime();
    setDiagnostics(EQLog::format("%s · %d ms buffer", buffered_->outputDeviceName().c_str(),
                          static_cast<int>(buffered_->latencyMilliseconds())));
    monitor_.start();
}

// The path stops being ours and fades out; answers how long the fade needs to play before the
// executor tears the path down. A path that is not rebuilt hands the sound back without a hole:
// it glides to a flat curve and plays it until the streams play on their own again.
std::chrono::nanoseconds EQController::detachPath(bool rebuilding) {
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
    return fade;
}

void EQController::handleLifecycleState(AudioLifecycleState state) {
    lifecycleState_ = state;
    setRunningState(state == AudioLifecycleState::running);
    // The machine's sleep waits for the stop that its notification leads to.
    if (observingWake_) SleepWakeMonitor::shared().followLifecycle(state);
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
        if (isBypassed_) setBypassed(false);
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

void EQController::setWaitingForSoundServer(bool waiting) {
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

void EQController::onSoundServerNews() {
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
    MainLoop::current().post([self = QPointer(this), finished = noteRunRequest(false, {})] {
        if (self) self->lifecycle().setUserEnabled(false, finished);
    });
}

void EQController::rebuild(AudioLifecycleTrigger trigger, std::function<void()> done) {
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
