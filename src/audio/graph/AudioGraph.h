#pragma once

#include "audio/graph/AudioBuffers.h"
#include "audio/graph/AudioEngine.h"
#include "audio/graph/CaptureSelection.h"
#include "audio/graph/GraphResult.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvo {
class SerialQueue;
}

namespace tolvo::graph {

// Ids as the graph hands them out; 0 names nothing. A sink's id changes when the sound server
// comes back, so that a path built on the old server is told apart.
using NodeId = std::uint32_t;
using ClientId = std::uint32_t;
using CaptureSinkId = std::uint32_t;
using EqualizerNodeId = std::uint32_t;
using Subscription = std::uint64_t;
inline constexpr std::uint32_t kNone = 0;

// An output device: a sink of the graph.
struct SinkInfo {
    std::string name;        // node.name: what tells it from every other sink, across restarts
    std::string description; // what the user reads
    std::string route;       // the card route it plays on; empty for a sink without one
    double rate = 0;         // the rate the graph runs at, in Hz
};

// The node between the capture sink and a sink, whose process callback equalizes what the
// capture sink takes; without a sink, a capture stream of the capture sink (the buffered path).
struct EqualizerNodeSpec {
    std::string description = "TOLVO Output";
    CaptureSinkId source = kNone;
    std::optional<std::string> sink; // the SinkInfo::name of the sink its outputs are linked to
    // Without a sink: the rate the capture stream runs at (the graph's running rate, which its
    // settings need not tell); 0: the graph's configured rate.
    double rate = 0;
};

// News of the graph, told on the queue given at subscription.
enum class GraphEvent {
    defaultSinkChanged, // another default sink, or none, or the server went or came back
    rateChanged,        // the graph runs at another rate
    routeChanged,       // the default sink plays on another route of its card
    streamStarted,      // an output stream of another application appeared or started playing
    cycleStarted,       // an equalizer node's cycles (re)started, maybe at another rate
};

// The sound server this session runs in place of ours while ours cannot be reached.
enum class OtherSoundServer { none, pulseAudio };

// An application connected to the sound server, as the desktop knows it.
struct RunningApplication {
    std::string identifier; // application.id or application.process.binary
    pid_t processIdentifier = 0;
};

// The audio graph as TOLVO uses it: the sound server, or a simulated machine. Exactly one is
// installed at start-up. Every call may run on any thread. Process callbacks run on the graph's
// data thread; after stop or destroyEqualizerNode returns, the callback runs no more. Subscribers
// are called on their queue, of which the graph keeps a reference until they unsubscribe; one
// unsubscribed before a queued call runs is not called.
class AudioGraph {
public:
    virtual ~AudioGraph() = default;

    // ---- the graph ----
    // kNone when there is no default sink.
    virtual Result<NodeId> defaultSink() = 0;
    virtual Result<SinkInfo> sink(NodeId sink) = 0;
    // The client of a process (the lowest, where it has several); kNone when it has none.
    virtual Result<ClientId> clientOfProcess(pid_t pid) = 0;
    // One entry per identifier a client states.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // The applications of other processes' output streams, by the names a selection lists, sorted.
    virtual Result<std::vector<std::string>> outputApplications() = 0;
    // The output streams of other processes that play now and that a capture sink of ours takes
    // (with none of ours, every one that plays): what a capture sink should be hearing.
    virtual Result<std::uint32_t> capturedStreamsPlaying() = 0;
    // The streams a capture sink of ours takes that reach it by no path, or also play past it.
    virtual Result<std::uint32_t> unlinkedCaptureSources() = 0;
    // Joins those to their capture sink again.
    virtual Result<void> relinkCaptureSources() = 0;
    // The output streams of other processes that reach no sink at all.
    virtual Result<std::uint32_t> strandedStreams() = 0;
    // Hands those to the default sink.
    virtual Result<void> handStrandedStreamsToDefault() = 0;
    // Our running equalizer nodes that play on a sink other than the default one, or that run on
    // a connection to the server that is gone.
    virtual Result<std::uint32_t> equalizerNodesOffDefault() = 0;
    virtual OtherSoundServer otherSoundServer() = 0;

    // ---- the capture sink: where the selected streams play instead of their device ----
    virtual Result<CaptureSinkId> createCaptureSink(const CaptureSelection& selection) = 0;
    // Takes `selection`'s streams from now on in place of the ones it was made with.
    virtual Result<void> select(CaptureSinkId sink, const CaptureSelection& selection) = 0;
    // Its streams go back to play where they would without it, and none joins it any more; returns
    // once they play there (or after a bounded wait). It carries what still reaches it until it goes.
    virtual Result<void> handBack(CaptureSinkId sink) = 0;
    virtual Result<void> destroyCaptureSink(CaptureSinkId sink) = 0;
    // The rate of what it delivers, in Hz.
    virtual Result<double> captureRate(CaptureSinkId sink) = 0;

    // ---- the equalizer node ----
    virtual Result<EqualizerNodeId> createEqualizerNode(const EqualizerNodeSpec& nodeRequest) = 0;
    // Its outputs go to the sink named `sinkName` (a SinkInfo::name), nothing rebuilt: the callback
    // runs on, from the next cycle in that sink's graph. A running node plays every cycle on the
    // old sink or the new one. ENODEV when there is no such sink; EOPNOTSUPP for a node without a sink.
    virtual Result<void> moveEqualizerNode(EqualizerNodeId node, const std::string& sinkName) = 0;
    // Frames per cycle asked of the graph from the next start on.
    virtual Result<void> setBufferFrames(EqualizerNodeId node, std::uint32_t frames) = 0;
    virtual Result<void> setProcess(EqualizerNodeId node, ProcessCallback process) = 0;
    virtual Result<void> start(EqualizerNodeId node) = 0;
    virtual Result<void> stop(EqualizerNodeId node) = 0;
    virtual Result<void> destroyEqualizerNode(EqualizerNodeId node) = 0;

    // ---- news ----
    virtual Result<Subscription> subscribe(GraphEvent event, const std::shared_ptr<SerialQueue>& queue,
                                           std::function<void()> onEvent) = 0;
    virtual Result<void> unsubscribe(Subscription subscription) = 0;

    // A new engine of this graph.
    virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
    // Whether a capture made without the permission to record delivers silence instead of being
    // refused. A sound server that refuses the connection says no.
    virtual bool capturePermissionFailsSilently() const { return false; }
    // Whether a capture sink can deliver silence while the streams it takes play sound (a capture
    // that wedges). Where it cannot, its samples are what the streams send, and silence is theirs.
    virtual bool captureCanGoSilentWhileSourcesPlay() const { return false; }
};

// Installs the graph (nullptr uninstalls). Start-up, or a test's set-up.
void install(std::shared_ptr<AudioGraph> graph);
// The installed graph, or null.
std::shared_ptr<AudioGraph> installed();

// The installed graph's answer to `call`; without a graph, "no sound server" (EHOSTDOWN).
template <typename Call> auto withGraph(Call&& call) -> decltype(call(std::declval<AudioGraph&>())) {
    const std::shared_ptr<AudioGraph> graph = installed();
    if (!graph) return Error{EHOSTDOWN, "reach the sound server"};
    return call(*graph);
}

} // namespace tolvo::graph
