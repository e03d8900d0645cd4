#pragma once

#include "audio/GraphEventListener.h"
#include "control/AudioLifecycleCoordinator.h"
#include "control/AudioLifecycleState.h"
#include "control/AudioLifecycleTrigger.h"
#include "control/EQStatus.h"
#include "control/SignalMonitor.h"
#include "runtime/Clock.h"
#include "runtime/MainLoop.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvo {

class AudioLifecycleCoordinator;
class BufferedEQProcessor;
class EQModel;
class SleepWakeMonitor;
class SystemEQProcessor;

// Which audio path runs and how it is doing: turning the equalizer on and off through the
// lifecycle coordinator, sleep and wake, the hand-back of the streams after a stop, the running
// processor playing what the model announces, the user-visible status and the spectrum feed; the
// once-a-second signal monitor with its restart policy watches the path it runs. Confined to the
// main (Qt) thread, but for the building and the teardown of the path, which the coordinator runs
// on its executor. The panel and the bus observe the change signals.
class AudioPathController : public QObject, private SignalMonitor::Host {
    Q_OBJECT

public:
    using Status = EQStatus::Status;

    // What tests replace; empty members keep the defaults: the coordinator's executor and back-off
    // sleeper; the sleeper with which a processor stopped outright (at quit) lets its fade-out
    // play; and the timer that lets a stopping path's fade-out play before its teardown (a
    // main-loop timer).
    struct Dependencies {
        AudioLifecycleCoordinator::Executor executor;
        AudioLifecycleCoordinator::Sleeper sleeper;
        std::function<void(std::chrono::nanoseconds)> processorSleeper;
        AudioLifecycleCoordinator::Sleeper fadeTimer;
    };

    // Plays what `model` announces; the model outlives the controller.
    explicit AudioPathController(EQModel& model, Dependencies dependencies = {});
    ~AudioPathController() override;

    // Observable properties.
    const std::vector<float>& spectrum() const noexcept { return spectrum_; }
    bool isRunning() const noexcept { return isRunning_; }
    // The user has the equalizer on, and it waits for the sound server (gone, restarting, without
    // an output device, or not PipeWire): it starts again as soon as the server offers a default
    // output device. The status says what is missing.
    bool isWaitingForSoundServer() const noexcept { return waitingForSoundServer_; }
    const Status& status() const noexcept { return status_; }
    const std::string& diagnostics() const noexcept { return diagnostics_; }
    // The user's on/off choice, persisted and handed to the coordinator; `done` runs on the main
    // loop once it has been carried out (or overtaken by a later choice).
    void setRunning(bool on, std::function<void()> done = {});
    // Where the choices made so far lead, whether or not the path has got there yet: what a
    // toggle decides from.
    bool runningRequested() const;
    void restorePreviousState();
    // Sleep stops the path and wake brings it back; the monitor holds the machine's sleep for the
    // stop, and outlives the controller or goes first.
    void observeWake(SleepWakeMonitor& monitor);
    void startSpectrum();
    void stopSpectrum();
    // Tears the audio path down at once, outside the coordinator: at quit, once its executor has
    // ended (nothing may be building or tearing down meanwhile).
    void stopProcessor();
    void requestRestart(AudioLifecycleTrigger trigger);

    AudioLifecycleCoordinator& lifecycle();

signals:
    void spectrumChanged();
    void isRunningChanged();
    void statusChanged();
    void diagnosticsChanged();
    void waitingForSoundServerChanged();

private:
    void setSpectrum(std::vector<float> levels);
    void setRunningState(bool running);
    void setStatus(Status status);
    void setDiagnostics(std::string diagnostics);
    // Plays the model's changes.
    void pushConfig();
    void pushExcludedApps();
    void pushDiagnosticRecording();
    AudioLifecycleCoordinator::Completion noteRunRequest(bool on, std::function<void()> done);

    // The coordinator's main-loop parts of the path's operations.
    void prepareStart();
    void adoptPath();
    std::chrono::nanoseconds detachPath(bool rebuilding);
    void adoptSingleDeviceProcessor();
    void describeSingleDevicePath();
    void moveToDefaultOutput();
    void adoptBufferedProcessor();
    void stopAdoptedProcessors();
    void handleLifecycleState(AudioLifecycleState state);
    void setWaitingForSoundServer(bool waiting);
    // While waiting: a default output device appearing starts the path again.
    void onSoundServerNews();
    void refreshSpectrum();
    void followSpectrumTimer();

    // What the monitor reads and asks of us.
    std::optional<SignalMonitor::Figures> readFigures() override;
    bool runsBuffered() const override;
    bool refreshTap() override;
    void showCapturing(float peak, std::int64_t glitches) override;
    void showIdle() override;
    void permissionMissing() override;
    void rebuild(AudioLifecycleTrigger trigger, std::function<void()> done) override;
    void giveUp() override;
    // After the path is off: streams the session manager left on no device go to the default one,
    // looked for `remaining` more times, a second apart.
    void checkStreamsHandedBackSoon(int remaining);

    EQModel& model_;
    const Dependencies dependencies_;

    std::vector<float> spectrum_ = std::vector<float>(16, 0.0f);
    std::optional<MainLoop::TimerId> spectrumTimer_;
    bool spectrumShown_ = false; // the panel is open
    std::int64_t lastCapturedFrames_ = 0; // the buffered ring's write count at the previous poll
    bool isRunning_ = false;
    Status status_ = EQStatus::Off{};
    std::string diagnostics_;
    std::optional<std::string> lastError_;
    std::unique_ptr<SystemEQProcessor> processor_;
    std::unique_ptr<BufferedEQProcessor> buffered_;
    // The path while the coordinator's executor builds it or tears it down.
    struct PathWork;
    std::shared_ptr<PathWork> pathWork_;
    const bool useBufferedMode_;
    SignalMonitor monitor_{*this};
    bool failedWithPermissionDenied_ = false;
    // The last start failed for a reason that may pass (anything but a refusal).
    bool lastStartMayBeRetried_ = false;
    // The last start failed because the sound server was away.
    bool lastStartFoundNoServer_ = false;
    bool waitingForSoundServer_ = false;
    GraphEventListener serverListener_; // while waiting
    std::optional<MainLoop::TimerId> serverPoll_; // while waiting
    AudioLifecycleState lifecycleState_ = AudioLifecycleState::inactive;
    // The last on/off wish handed to the coordinator, and how many wishes it has yet to carry out.
    bool wantsRunning_ = false;
    int pendingRunRequests_ = 0;
    std::shared_ptr<AudioLifecycleCoordinator> lifecycle_;
    QPointer<SleepWakeMonitor> sleepWake_; // once observed
};

} // namespace tolvo
