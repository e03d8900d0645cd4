#pragma once

#include "audio/hal/Backend.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::hal {

// A sound server simulated in-process, on which the audio components are tested.
//
// It holds output devices (each with its own clock), processes that play signals, and the taps,
// aggregates, IO callbacks, engines and listeners that clients make. Descriptions are checked as a
// server would check them. Time is simulated: `advance` runs every IO and render cycle that falls
// due, in time order, on the calling thread; `startRealTime` does the same from a thread of its own
// paced by the wall clock. What the callbacks write to a device is kept as "what the speakers
// played". Any operation can be made to fail with a chosen status.
//
// The system must outlive every engine it made. All methods are thread-safe.
class VirtualAudioSystem final : public Backend {
public:
    // Writes `frames` interleaved stereo frames starting at frame `firstFrame` of a stream at
    // `sampleRate`. Called on the cycle thread: must not allocate.
    using SignalSource =
        std::function<void(std::int64_t firstFrame, double sampleRate, std::uint32_t frames, float* interleaved)>;

    // The operations that `fail` can make fail.
    enum class Operation {
        createProcessTap,
        destroyProcessTap,
        createAggregateDevice,
        destroyAggregateDevice,
        moveAggregateOutput,
        createIOProcID,
        deviceStart,
        deviceStop,
        destroyIOProcID,
        addPropertyListener,
        removePropertyListener,
        engineStart,
    };

    static constexpr std::uint32_t kMaxCycleFrames = 16384;
    static constexpr std::uint32_t kMaxChannels = 8;

    VirtualAudioSystem();
    ~VirtualAudioSystem() override;

    // ---- the machine, as a test sets it up ----
    ObjectID addOutputDevice(const std::string& uid, const std::string& name, double nominalRate);
    // Fires the default-device listeners and every running engine's configuration change. 0 = none.
    void setDefaultOutputDevice(ObjectID device);
    // Fires the device's rate listeners and the configuration change of engines playing on it.
    void setNominalSampleRate(ObjectID device, double rate);
    // The device's active route (a jack or a port of the same card; empty = the device has none).
    // Fires the device's route listeners.
    void setActiveRoute(ObjectID device, const std::string& route);
    // The device clock's deviation from nominal, in parts per million.
    void setClockDrift(ObjectID device, double ppm);
    // The clock of taps read without an output device (tap-only aggregates), against nominal.
    void setTapClockDrift(double ppm);
    // Frames per IO cycle of callbacks that run on this device's clock (default 512).
    void setCycleFrames(ObjectID device, std::uint32_t frames);
    // Channels the taps deliver (default 2): channel 0 left, 1 right, any further ones silent; a
    // single channel carries the mean of both.
    void setTapChannels(std::uint32_t channels);
    // Frames the output buffer of an IO cycle lacks against the input buffer (default 0).
    void setOutputFrameShortfall(std::uint32_t frames);
    // The rate of new taps (default: the default output device's nominal rate, else 48000).
    void setTapSampleRate(std::optional<double> rate);
    // The aggregate's IO callbacks miss their cycles (a stalled capture) until released.
    void setStalled(ObjectID aggregate, bool stalled);
    // The tap format ('tfmt') cannot be read.
    void setTapFormatReadable(bool readable);
    // What capturePermissionFailsSilently answers (default false, as a sound server that refuses).
    void setCapturePermissionFailsSilently(bool failsSilently);
    // What tapCanGoSilentWhileSourcesPlay answers (default true: a capture that can wedge).
    void setTapCanGoSilentWhileSourcesPlay(bool canGoSilent);

    // The bundle identifier is also the application its streams name ('oap#', a description's
    // applications).
    ObjectID addProcess(pid_t pid, const std::string& bundleIdentifier = {});
    // A process other than this one that starts playing fires the system's stream listeners.
    void setPlaying(ObjectID process, bool playing);
    void setSignal(ObjectID process, SignalSource source);
    // The process's sound reaches no tap and no device (a stream whose links are gone) until it is
    // joined again through 'tsu#' or 'str#', or released here.
    void setUnlinked(ObjectID process, bool unlinked);
    // This process, present from the start, silent.
    ObjectID ownProcess() const noexcept { return ownProcess_; }
    // A sine on both channels, phase 0 at frame 0.
    static SignalSource tone(double frequency, float amplitude);

    // ---- faults ----
    void fail(Operation operation, Status status);
    // Reads (and size queries and writes) of this selector fail with the status.
    void failProperty(std::uint32_t selector, Status status);
    void clearFailures();
    // IO-callback creation succeeds without giving a handle.
    void setIOProcCreationGivesNoHandle(bool noHandle);
    // Runs `hook` first in every later tap creation, outside the system's lock: a server slow to answer.
    void setBeforeCreatingTap(std::function<void()> hook);

    // ---- time ----
    // Runs every cycle due within the next `duration` of simulated time.
    void advance(std::chrono::nanoseconds duration);
    double simulatedSeconds() const;
    // Paces simulated time by the wall clock from a thread of its own, until stopRealTime.
    void startRealTime();
    void stopRealTime();

    // Emits an engine configuration change without any device change.
    void postEngineConfigurationChange();
    // Waits until every listener queue has run what was given to it.
    void drainListenerQueues();

    // ---- what a test reads back ----
    // Keeps up to `maxFrames` stereo frames written to the device from now on (allocated here).
    void recordSpeakers(ObjectID device, std::size_t maxFrames);
    std::vector<float> speakerSamples(ObjectID device) const;

    std::size_t tapCount() const;
    std::vector<ObjectID> taps() const;
    std::size_t aggregateCount() const;
    std::size_t ioProcCount() const;
    std::size_t runningIOProcCount() const;
    std::size_t listenerCount() const;
    std::size_t engineObserverCount() const;
    std::size_t runningEngineCount() const;
    std::optional<TapDescription> tapDescription(ObjectID tap) const;
    int tapDescriptionWrites(ObjectID tap) const;
    std::optional<Dictionary> aggregateDescription(ObjectID aggregate) const;
    std::uint32_t aggregateCycleFrames(ObjectID aggregate) const;
    ObjectID aggregateByUID(const std::string& uid) const;

    // ---- Backend ----
    Status createProcessTap(const TapDescription& description, ObjectID& outTap) override;
    Status destroyProcessTap(ObjectID tap) override;
    Status handBackProcessTap(ObjectID tap) override;
    Status createAggregateDevice(const Dictionary& description, ObjectID& outDevice) override;
    Status destroyAggregateDevice(ObjectID device) override;
    // As the sound server relinks a filter: the callbacks run on, from the next cycle on the new
    // device's clock and into its output; the description names the new device.
    Status moveAggregateOutput(ObjectID device, const std::string& outputUID) override;
    Status createIOProcID(ObjectID device, IOBlock block, IOProcID& outProc) override;
    Status deviceStart(ObjectID device, IOProcID proc) override;
    Status deviceStop(ObjectID device, IOProcID proc) override;
    Status destroyIOProcID(ObjectID device, IOProcID proc) override;
    Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                               const void* qualifier, std::uint32_t& outSize) override;
    Status getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                           const void* qualifier, std::uint32_t& ioDataSize, void* outData) override;
    Status setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                           const void* qualifier, std::uint32_t dataSize, const void* data) override;
    Status addPropertyListener(ObjectID object, const PropertyAddress& address,
                               const std::shared_ptr<SerialQueue>& queue, PropertyListener listener) override;
    Status removePropertyListener(ObjectID object, const PropertyAddress& address,
                                  const std::shared_ptr<SerialQueue>& queue,
                                  const PropertyListener& listener) override;
    std::unique_ptr<AudioEngine> makeEngine() override;
    std::vector<RunningApplication> runningApplications() override;
    bool capturePermissionFailsSilently() const override;
    bool tapCanGoSilentWhileSourcesPlay() const override;

private:
    class Engine;
    friend class Engine;

    struct Device {
        std::string uid;
        std::string name;
        double nominalRate = 48000;
        std::string route;
        double clockPpm = 0;
        std::uint32_t cycleFrames = 512;
        std::vector<float> recording; // interleaved stereo, capacity fixed by recordSpeakers
        std::size_t recordingCapacity = 0;
    };
    struct Process {
        pid_t pid = 0;
        std::string bundleIdentifier;
        bool playing = false;
        SignalSource source;
        bool unlinked = false;
    };
    struct Tap {
        TapDescription description;
        double sampleRate = 48000;
        int descriptionWrites = 0;
        bool handedBack = false; // takes no process any more and carries silence
    };
    struct Aggregate {
        Dictionary description;
        std::string uid;
        ObjectID master = kObjectUnknown; // 0: runs on the tap clock
        std::vector<ObjectID> taps;
        std::uint32_t cycleFrames = 512;
        bool stalled = false;
    };
    struct IOProc {
        ObjectID device = kObjectUnknown;
        IOBlock block;
        bool running = false;
        double nextCycle = 0;
        std::int64_t frames = 0;
    };
    struct Listener {
        ObjectID object;
        PropertyAddress address;
        std::weak_ptr<SerialQueue> queue;
        PropertyListener listener;
        std::shared_ptr<std::atomic<bool>> alive;
    };

    std::optional<Status> injected(Operation operation) const;
    std::optional<Status> injectedProperty(std::uint32_t selector) const;
    Status validateAggregate(const Dictionary& description, Aggregate& out) const;
    double clockRate(ObjectID device) const;
    void notifyLocked(ObjectID object, std::uint32_t selector, std::vector<std::function<void()>>& out);
    void engineChangesLocked(std::vector<std::function<void()>>& out);
    void runIOCycle(IOProc& proc);
    void mixTap(const Tap& tap, std::int64_t firstFrame, std::uint32_t frames, float* out, std::uint32_t channels);
    void record(ObjectID device, const float* interleaved, std::uint32_t frames);
    bool tapped(ObjectID process) const;
    Status readProperty(ObjectID object, std::uint32_t selector, std::uint32_t qualifierSize, const void* qualifier,
                        std::vector<std::uint8_t>& value) const;

    mutable std::mutex mutex_; // everything below; held while cycles run
    ObjectID nextObject_ = 100;
    IOProcID nextProc_ = 1;
    ObjectID defaultDevice_ = kObjectUnknown;
    ObjectID ownProcess_ = kObjectUnknown;
    std::map<ObjectID, Device> devices_;
    std::map<ObjectID, Process> processes_;
    std::map<ObjectID, Tap> taps_;
    std::map<ObjectID, Aggregate> aggregates_;
    std::map<IOProcID, IOProc> procs_;
    std::vector<Listener> listeners_;
    std::vector<std::weak_ptr<SerialQueue>> queuesSeen_;
    std::vector<Engine*> engines_;
    std::map<Operation, Status> failures_;
    std::map<std::uint32_t, Status> propertyFailures_;
    bool noHandle_ = false;
    std::function<void()> beforeCreatingTap_;
    bool tapFormatReadable_ = true;
    bool capturePermissionFailsSilently_ = false;
    bool tapCanGoSilent_ = true;
    std::optional<double> tapRate_;
    double tapClockPpm_ = 0;
    std::uint32_t tapChannels_ = 2;
    std::uint32_t outputShortfall_ = 0;
    double now_ = 0; // simulated seconds

    // Cycle scratch, allocated once.
    std::vector<float> inputScratch_;
    std::vector<float> outputScratch_;
    std::vector<float> mixScratch_;
    std::vector<float> sourceScratch_;

    std::thread realTime_;
    std::atomic<bool> realTimeRunning_{false};
};

} // namespace tolvo::hal
