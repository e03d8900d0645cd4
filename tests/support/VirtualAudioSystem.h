#pragma once

#include "audio/graph/AudioGraph.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvo {

// A sound server simulated in-process, on which the audio components are tested: an audio graph
// that behaves as the PipeWire one does.
//
// It holds sinks (each with its own clock), applications that play signals, and the capture sinks,
// equalizer nodes, engines and subscriptions that clients make. Time is simulated: `advance` runs
// every node and engine cycle that falls due, in time order, on the calling thread; `startRealTime`
// does the same from a thread of its own paced by the wall clock. What the nodes write to a sink is
// kept as "what the speakers played". Any operation can be made to fail with a chosen errno.
//
// The system must outlive every engine it made. All methods are thread-safe.
class VirtualAudioSystem final : public graph::AudioGraph {
public:
    // Writes `frames` interleaved stereo frames starting at frame `firstFrame` of a stream at
    // `sampleRate`. Called on the cycle thread: must not allocate.
    using SignalSource =
        std::function<void(std::int64_t firstFrame, double sampleRate, std::uint32_t frames, float* interleaved)>;

    // The operations that `fail` can make fail.
    enum class Operation {
        defaultSink,
        sink,
        clientOfProcess,
        createCaptureSink,
        select,
        destroyCaptureSink,
        captureRate,
        createEqualizerNode,
        moveEqualizerNode,
        setBufferFrames,
        setProcess,
        start,
        stop,
        destroyEqualizerNode,
        subscribe,
        unsubscribe,
        engineStart,
    };

    static constexpr std::uint32_t kMaxCycleFrames = 16384;
    static constexpr std::uint32_t kMaxChannels = 8;

    VirtualAudioSystem();
    ~VirtualAudioSystem() override;

    // ---- the machine, as a test sets it up ----
    // `name` is the sink's node.name, `description` what the user reads.
    graph::NodeId addOutputDevice(const std::string& name, const std::string& description, double nominalRate);
    // Tells the default-sink subscribers and every running engine's configuration change. kNone = none.
    void setDefaultOutputDevice(graph::NodeId device);
    // The sink's rate; for the default sink, news of the graph's rate and of the configuration of
    // engines playing on it. The cycles of nodes playing on it restart.
    void setNominalSampleRate(graph::NodeId device, double rate);
    // The sink's active route (a jack or a port of the same card; empty = the sink has none). News
    // for the route subscribers when it is the default sink.
    void setActiveRoute(graph::NodeId device, const std::string& route);
    // The sink clock's deviation from nominal, in parts per million.
    void setClockDrift(graph::NodeId device, double ppm);
    // The clock of capture sinks read without a sink (capture streams), against nominal.
    void setTapClockDrift(double ppm);
    // Frames per cycle of nodes that run on this sink's clock (default 512).
    void setCycleFrames(graph::NodeId device, std::uint32_t frames);
    // The rate of new capture sinks (default: the default sink's rate, else 48000).
    void setTapSampleRate(std::optional<double> rate);
    // The node's process callback misses its cycles (a stalled capture) until released.
    void setStalled(graph::EqualizerNodeId node, bool stalled);
    // What capturePermissionFailsSilently answers (default false, as a sound server that refuses).
    void setCapturePermissionFailsSilently(bool failsSilently);
    // What captureCanGoSilentWhileSourcesPlay answers (default false, as PipeWire: a capture
    // sink's samples are what the streams send). True stands for a layer whose capture can wedge.
    void setCaptureCanGoSilentWhileSourcesPlay(bool canGoSilent);

    // The identifier is also the application its streams name (outputApplications, a selection's
    // applications).
    graph::ClientId addProcess(pid_t pid, const std::string& identifier = {});
    // A process other than this one that starts playing is news for the stream subscribers.
    void setPlaying(graph::ClientId process, bool playing);
    void setSignal(graph::ClientId process, SignalSource source);
    // The process's sound reaches no capture sink and no sink (a stream whose links are gone) until
    // it is joined again (relinkCaptureSources, handStrandedStreamsToDefault), or released here.
    void setUnlinked(graph::ClientId process, bool unlinked);
    // This process, present from the start, silent.
    graph::ClientId ownProcess() const noexcept { return ownProcess_; }
    // A sine on both channels, phase 0 at frame 0.
    static SignalSource tone(double frequency, float amplitude);

    // ---- faults ----
    void fail(Operation operation, int code);
    void clearFailures();
    // Runs `hook` first in every later capture sink creation, outside the system's lock: a server
    // slow to answer.
    void setBeforeCreatingTap(std::function<void()> hook);

    // ---- time ----
    // Runs every cycle due within the next `duration` of simulated time.
    void advance(std::chrono::nanoseconds duration);
    double simulatedSeconds() const;
    // Paces simulated time by the wall clock from a thread of its own, until stopRealTime.
    void startRealTime();
    void stopRealTime();

    // Emits an engine configuration change without any sink change.
    void postEngineConfigurationChange();
    // Waits until every subscriber's queue has run what was given to it.
    void drainListenerQueues();

    // ---- what a test reads back ----
    // Keeps up to `maxFrames` stereo frames written to the sink from now on (allocated here).
    void recordSpeakers(graph::NodeId device, std::size_t maxFrames);
    std::vector<float> speakerSamples(graph::NodeId device) const;

    std::size_t captureSinkCount() const;
    std::vector<graph::CaptureSinkId> captureSinks() const;
    std::size_t equalizerNodeCount() const;
    // Nodes that were given a process callback, and those of them that run.
    std::size_t processingNodeCount() const;
    std::size_t runningNodeCount() const;
    std::size_t subscriberCount() const;
    std::size_t engineObserverCount() const;
    std::size_t runningEngineCount() const;
    std::optional<graph::CaptureSelection> captureSelection(graph::CaptureSinkId sink) const;
    int selectionWrites(graph::CaptureSinkId sink) const;
    std::optional<graph::EqualizerNodeSpec> equalizerNodeSpec(graph::EqualizerNodeId node) const;
    std::uint32_t nodeCycleFrames(graph::EqualizerNodeId node) const;
    // The node of that description; kNone when there is none.
    graph::EqualizerNodeId equalizerNodeNamed(const std::string& description) const;

    // ---- AudioGraph ----
    graph::Result<graph::NodeId> defaultSink() override;
    graph::Result<graph::SinkInfo> sink(graph::NodeId sink) override;
    graph::Result<graph::ClientId> clientOfProcess(pid_t pid) override;
    std::vector<graph::RunningApplication> runningApplications() override;
    graph::Result<std::vector<std::string>> outputApplications() override;
    graph::Result<std::uint32_t> capturedStreamsPlaying() override;
    graph::Result<std::uint32_t> unlinkedCaptureSources() override;
    graph::Result<void> relinkCaptureSources() override;
    graph::Result<std::uint32_t> strandedStreams() override;
    graph::Result<void> handStrandedStreamsToDefault() override;
    graph::Result<std::uint32_t> equalizerNodesOffDefault() override;
    graph::OtherSoundServer otherSoundServer() override { return graph::OtherSoundServer::none; }
    graph::Result<graph::CaptureSinkId> createCaptureSink(const graph::CaptureSelection& selection) override;
    graph::Result<void> select(graph::CaptureSinkId sink, const graph::CaptureSelection& selection) override;
    graph::Result<void> handBack(graph::CaptureSinkId sink) override;
    graph::Result<void> destroyCaptureSink(graph::CaptureSinkId sink) override;
    graph::Result<double> captureRate(graph::CaptureSinkId sink) override;
    graph::Result<graph::EqualizerNodeId> createEqualizerNode(const graph::EqualizerNodeSpec& nodeRequest) override;
    // As the sound server relinks a filter: the callback runs on, from the next cycle on the new
    // sink's clock and into its output; the request names the new sink.
    graph::Result<void> moveEqualizerNode(graph::EqualizerNodeId node, const std::string& sinkName) override;
    graph::Result<void> setBufferFrames(graph::EqualizerNodeId node, std::uint32_t frames) override;
    graph::Result<void> setProcess(graph::EqualizerNodeId node, graph::ProcessCallback process) override;
    graph::Result<void> start(graph::EqualizerNodeId node) override;
    graph::Result<void> stop(graph::EqualizerNodeId node) override;
    graph::Result<void> destroyEqualizerNode(graph::EqualizerNodeId node) override;
    graph::Result<graph::Subscription> subscribe(graph::GraphEvent event, const std::shared_ptr<SerialQueue>& queue,
                                                 std::function<void()> onEvent) override;
    graph::Result<void> unsubscribe(graph::Subscription subscription) override;
    std::unique_ptr<graph::AudioEngine> makeEngine() override;
    bool capturePermissionFailsSilently() const override;
    bool captureCanGoSilentWhileSourcesPlay() const override;

private:
    class Engine;
    friend class Engine;

    struct Device {
        std::string name;
        std::string description;
        double nominalRate = 48000;
        std::string route;
        double clockPpm = 0;
        std::uint32_t cycleFrames = 512;
        std::vector<float> recording; // interleaved stereo, capacity fixed by recordSpeakers
        std::size_t recordingCapacity = 0;
    };
    struct Process {
        pid_t pid = 0;
        std::string identifier;
        bool playing = false;
        SignalSource source;
        bool unlinked = false;
    };
    struct CaptureSink {
        graph::CaptureSelection selection;
        double sampleRate = 48000;
        int selectionWrites = 0;
        bool handedBack = false; // takes no process any more and carries silence
    };
    struct Node {
        graph::EqualizerNodeSpec nodeRequest;
        graph::NodeId sink = graph::kNone; // kNone: a capture stream, on the capture clock
        std::uint32_t cycleFrames = 512;
        bool stalled = false;
        graph::ProcessCallback process;
        bool running = false;
        double nextCycle = 0;
        std::int64_t frames = 0;
    };
    struct Subscriber {
        graph::Subscription subscription;
        graph::GraphEvent event;
        std::weak_ptr<SerialQueue> queue;
        std::shared_ptr<const std::function<void()>> onEvent;
        std::shared_ptr<std::atomic<bool>> alive;
    };

    // The injected failure of `operation`, if any, as an error of `what`.
    std::optional<graph::Error> injected(Operation operation, const char* what) const;
    double clockRate(graph::NodeId device) const;
    void notifyLocked(graph::GraphEvent event, std::vector<std::function<void()>>& out);
    void engineChangesLocked(std::vector<std::function<void()>>& out);
    void runNodeCycle(Node& node);
    void mixTap(const CaptureSink& sink, std::int64_t firstFrame, std::uint32_t frames);
    void record(graph::NodeId device, const float* interleaved, std::uint32_t frames);
    bool tapped(graph::ClientId process) const;

    mutable std::mutex mutex_; // everything below; held while cycles run
    std::uint32_t nextObject_ = 100;
    graph::Subscription nextSubscription_ = 1;
    graph::NodeId defaultDevice_ = graph::kNone;
    graph::ClientId ownProcess_ = graph::kNone;
    std::map<graph::NodeId, Device> devices_;
    std::map<graph::ClientId, Process> processes_;
    std::map<graph::CaptureSinkId, CaptureSink> captureSinks_;
    std::map<graph::EqualizerNodeId, Node> nodes_;
    std::vector<Subscriber> subscribers_;
    std::vector<std::weak_ptr<SerialQueue>> queuesSeen_;
    std::vector<Engine*> engines_;
    std::map<Operation, int> failures_;
    std::function<void()> beforeCreatingTap_;
    bool capturePermissionFailsSilently_ = false;
    bool captureCanGoSilent_ = false;
    std::optional<double> tapRate_;
    double tapClockPpm_ = 0;
    double now_ = 0; // simulated seconds

    // Cycle scratch, allocated once.
    std::vector<float> mixScratch_;    // interleaved stereo
    std::vector<float> sourceScratch_; // interleaved stereo
    std::vector<float> inputPlanes_;   // two planes of kMaxCycleFrames
    std::vector<float> outputPlanes_;  // two planes of kMaxCycleFrames
    std::vector<float> outputScratch_; // interleaved stereo, as recorded

    std::thread realTime_;
    std::atomic<bool> realTimeRunning_{false};
};

} // namespace tolvo
