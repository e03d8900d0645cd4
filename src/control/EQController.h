#pragma once

#include "audio/GraphEventListener.h"
#include "audio/graph/AudioGraph.h"
#include "control/AudioLifecycleCoordinator.h"
#include "control/AudioLifecycleState.h"
#include "control/AudioLifecycleTrigger.h"
#include "control/SignalMonitor.h"
#include "runtime/Clock.h"
#include "runtime/MainLoop.h"
#include "dsp/EQConfig.h"
#include "dsp/EQPreset.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvo {

class AudioLifecycleCoordinator;
class SystemEQProcessor;
class BufferedEQProcessor;

// What the status line shows.
namespace EQStatus {
struct Capturing {
    float peak = 0;            // linear peak of the last second
    std::int64_t glitches = 0; // late IO callbacks in the last second
    friend bool operator==(const Capturing&, const Capturing&) = default;
};
struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Off {
    friend bool operator==(const Off&, const Off&) = default;
};
struct Starting {
    friend bool operator==(const Starting&, const Starting&) = default;
};
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
struct PermissionDenied {
    friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
};
} // namespace EQStatus

// The application's one model: the live configuration and bypass, the running processor, the
// user-visible status, the spectrum feed, sleep and wake; the once-a-second signal monitor with its
// restart policy watches the path it runs. Confined to the main (Qt) thread, but for the building
// and the teardown of the path, which the coordinator runs on its executor. The panel observes the
// change signals.
class EQController : public QObject, private SignalMonitor::Host {
    Q_OBJECT

public:
    // Tags in this order: capturing, failed, off, starting, idle, permissionDenied.
    using Status = std::variant<EQStatus::Capturing, EQStatus::Failed, EQStatus::Off, EQStatus::Starting,
                                EQStatus::Idle, EQStatus::PermissionDenied>;

    // The single instance, created on first use (main thread).
    static EQController& shared();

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
    // Tests only: drops the shared instance (tearing down its audio path) and, given dependencies,
    // makes a fresh one from the settings now stored; with none, shared() builds the default again.
    static void replaceSharedForTesting(std::optional<Dependencies> dependencies);

    ~EQController() override;

    // Observable properties.
    const EQConfig& config() const noexcept { return config_; }
    void setConfig(const EQConfig& config); // every assignment pushes and persists
    bool isBypassed() const noexcept { return isBypassed_; }
    void setBypassed(bool bypassed);
    const std::vector<float>& spectrum() const noexcept { return spectrum_; }
    bool isRunning() const noexcept { return isRunning_; }
    // The user has the equalizer on, and it waits for the sound server (gone, restarting, without
    // an output device, or not PipeWire): it starts again as soon as the server offers a default
    // output device. The status says what is missing.
    bool isWaitingForSoundServer() const noexcept { return waitingForSoundServer_; }
    const Status& status() const noexcept { return status_; }
    const std::string& diagnostics() const noexcept { return diagnostics_; }
    // One configuration per output device: each device keeps its own gains, loaded whenever the
    // path starts on it; a device without a profile starts from the last stored configuration,
    // which becomes its own the first time it plays.
    bool perDeviceEQ() const noexcept { return perDeviceEQ_; }
    void setPerDeviceEQ(bool enabled);
    // The applications whose streams are left on the device they would play on without us, in the
    // order they were added. A change applies at once to the streams playing.
    const std::vector<std::string>& excludedApps() const noexcept { return excludedApps_; }
    // False, changing nothing, for a name that cannot be an application's (ExcludedApps::normalized).
    bool setExcluded(const std::string& name, bool excluded);
    // Whether the diagnostic recorder keeps what is heard in the cache folder; turning it off also
    // removes the recordings kept so far.
    bool diagnosticRecording() const noexcept { return diagnosticRecording_; }
    void setDiagnosticRecording(bool on);

    // Operations.
    void apply(const EQPreset& preset);
    void reset();
    // The headphone or speaker correction, config().correction, in front of the bands and stored
    // as they are (per output with perDeviceEQ). Imports the profile file at `path`, switched on,
    // and answers its summary; throws ParametricEQText::Refused, changing nothing.
    std::string importCorrection(const std::filesystem::path& path);
    // False when there is no correction to switch.
    bool setCorrectionEnabled(bool enabled);
    void removeCorrection();
    // Writes the chain as parametric text (CorrectionFile::chainText); throws std::runtime_error.
    void exportChain(const std::filesystem::path& path) const;
    // The user's on/off choice, persisted and handed to the coordinator; `done` runs on the main
    // loop once it has been carried out (or overtaken by a later choice).
    void setRunning(bool on, std::function<void()> done = {});
    // Where the choices made so far lead, whether or not the path has got there yet: what a
    // toggle decides from.
    bool runningRequested() const;
    void restorePreviousState();
    void observeWake();
    void startSpectrum();
    void stopSpectrum();
    // Tears the audio path down at once, outside the coordinator: at quit, once its executor has
    // ended (nothing may be building or tearing down meanwhile).
    void stopProcessor();
    void requestRestart(AudioLifecycleTrigger trigger);

    AudioLifecycleCoordinator& lifecycle();

signals:
    void configChanged();
    void isBypassedChanged();
    void spectrumChanged();
    void isRunningChanged();
    void statusChanged();
    void diagnosticsChanged();
    void perDeviceEQChanged();
    void excludedAppsChanged();
    void waitingForSoundServerChanged();
    void diagnosticRecordingChanged();

private:
    explicit EQController(Dependencies dependencies);

    void setSpectrum(std::vector<float> levels);
    void setRunningState(bool running);
    void setStatus(Status status);
    void setDiagnostics(std::string diagnostics);
    // What the equalizer is to play: the live configuration, flat while A/B is on.
    EQConfig playedConfig() const;
    void pushConfig();
    void pushExcludedApps();
    void saveConfig();
    AudioLifecycleCoordinator::Completion noteRunRequest(bool on, std::function<void()> done);

    // The device whose profile is live: the default output, read now.
    void followDefaultOutputDevice();
    // Makes the profile of `identity` (or, without one, the stored configuration) the live one.
    void adoptDeviceProfile(const std::optional<std::string>& identity);
    void keepProfileOfPlayingOutput();
    void listenForRouteChanges();
    void onRouteChange();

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

    const Dependencies dependencies_;

    EQConfig config_;
    bool isBypassed_ = false;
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
    bool perDeviceEQ_;
    std::vector<std::string> excludedApps_;
    bool diagnosticRecording_;
    graph::NodeId profileDevice_ = graph::kNone;
    std::optional<std::string> profileIdentity_;
    GraphEventListener routeListener_;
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
    bool observingWake_ = false;
};

} // namespace tolvo
