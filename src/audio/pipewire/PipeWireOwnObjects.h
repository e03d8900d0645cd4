#pragma once

#include "audio/graph/AudioGraph.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvo {

class PipeWireCaptureStream;
class PipeWireFilter;
class PipeWireNullSink;
class PipeWirePortLinker;
struct PipeWireNode;
class PipeWireSession;
class PipeWireSessionSupervisor;
struct PipeWireTapRouting;

// The objects our client makes on the server: capture sinks (a null sink the selected streams are
// routed into) and equalizer nodes (a filter from a capture sink's monitor to a sink, or a capture
// stream of it), with the process callbacks that run them. Each keeps the session it was made on
// until it is destroyed. Their ids have a bit that server objects never have.
//
// Lock order: this lock -> a session's loop lock -> the supervisor's lock. What is destroyed goes
// after this lock is released: it may hold the last reference to a session that broke, and ending a
// session waits for its loop thread; stopping a callback waits for the data thread.
class PipeWireOwnObjects {
public:
    // The supervisor hands out the session new objects are made on; it outlives us.
    explicit PipeWireOwnObjects(const PipeWireSessionSupervisor& sessions);
    ~PipeWireOwnObjects();

    PipeWireOwnObjects(const PipeWireOwnObjects&) = delete;
    PipeWireOwnObjects& operator=(const PipeWireOwnObjects&) = delete;

    // Called on the loop thread whenever an equalizer node's cycles (re)start. Set before any is made.
    void setCycleRestartHandler(std::function<void()> handler) { cycleRestart_ = std::move(handler); }

    graph::Result<graph::CaptureSinkId> createCaptureSink(const graph::CaptureSelection& selection);
    graph::Result<void> select(graph::CaptureSinkId sink, const graph::CaptureSelection& selection);
    graph::Result<void> handBack(graph::CaptureSinkId sink);
    graph::Result<void> destroyCaptureSink(graph::CaptureSinkId sink);
    graph::Result<double> captureRate(graph::CaptureSinkId sink) const;

    graph::Result<graph::EqualizerNodeId> createEqualizerNode(const graph::EqualizerNodeSpec& nodeRequest);
    // Its outputs play on `sinkName` from now on, nothing rebuilt.
    graph::Result<void> moveEqualizerNode(graph::EqualizerNodeId node, const std::string& sinkName);
    graph::Result<void> setBufferFrames(graph::EqualizerNodeId node, std::uint32_t frames);
    graph::Result<void> setProcess(graph::EqualizerNodeId node, graph::ProcessCallback process);
    graph::Result<void> start(graph::EqualizerNodeId node);
    graph::Result<void> stop(graph::EqualizerNodeId node);
    graph::Result<void> destroyEqualizerNode(graph::EqualizerNodeId node);
    // Stops every callback and destroys every node and capture sink.
    void destroyAll();

    // The graph's questions about our paths and the streams around them, and their repairs.
    graph::Result<std::uint32_t> unlinkedCaptureSources() const;
    graph::Result<void> relinkCaptureSources();
    graph::Result<std::uint32_t> capturedStreamsPlaying() const;
    graph::Result<std::uint32_t> equalizerNodesOffDefault() const;
    graph::Result<std::uint32_t> strandedStreams() const;
    graph::Result<void> handStrandedStreamsToDefault();

private:
    struct Tap {
        std::shared_ptr<PipeWireSession> session;
        std::unique_ptr<PipeWireNullSink> sink;
        std::shared_ptr<PipeWireTapRouting> routing;
        std::uint32_t nodeId = 0;
        int listenerToken = 0;
        // Streams whose links into the tap we made ourselves, after the session manager's were lost.
        std::map<std::uint32_t, std::unique_ptr<PipeWirePortLinker>> joined;
        bool handedBack = false; // its streams were let go and it takes no more
        // Its routing runs: from its creation, or for one taken when read, from its first reader on.
        bool taking = false;
    };
    struct Proc {
        graph::ProcessCallback process;
        std::unique_ptr<PipeWireFilter> filter;
        std::unique_ptr<PipeWireCaptureStream> capture;
        bool running() const { return filter || capture; }
    };
    // A callback taken out of its node, ended outside the lock while its session is held.
    struct Ending {
        std::shared_ptr<PipeWireSession> session;
        Proc proc;
    };
    struct Aggregate {
        std::shared_ptr<PipeWireSession> session;
        std::string name;
        std::optional<std::string> master; // node.name of the sink the node plays on
        graph::CaptureSinkId tap = graph::kNone;
        std::uint32_t latencyFrames = 0;
        double captureRate = 0; // what a capture stream captures at; 0: the graph's configured rate
        Proc proc;
    };

    static void stopProc(Proc& proc);
    static void tearDown(Tap& tap);
    void handOver(Tap& leaving);
    // The process ids of the description's process objects.
    std::set<int> listedProcesses(const PipeWireSession& session, const graph::CaptureSelection& selection) const;
    std::optional<std::uint32_t> clientOfProcessObject(const PipeWireSession& session, graph::ClientId object) const;
    graph::Result<void> startProc(Aggregate& aggregate);
    // With `operations_` held: the tap takes its streams, now and as they come.
    static void startTaking(Tap& tap);
    // A silent node of ours playing into the tap's sink, so that the path runs whatever plays into
    // it while streams move; none when the server refuses it.
    static std::unique_ptr<PipeWireFilter> wake(const Tap& tap);
    // With `operations_` held: the tap takes its streams into a path whose filter already runs, and
    // returns once they play into it.
    static void takeIntoRunningPath(Tap& tap, const PipeWireFilter& filter);
    // With `operations_` held: the streams each tap of `session` takes but that are not linked into
    // it, or that also play into a sink past our taps, as (tap, stream node) pairs; every other
    // process's stream, with no tap, when none of our taps is on `session`.
    std::vector<std::pair<graph::CaptureSinkId, std::uint32_t>> unlinkedSources(PipeWireSession& session) const;
    // With `operations_` held: whether a tap of `session` places `node`: takes it, or holds it out
    // on the default device.
    bool placedByATap(PipeWireSession& session, const PipeWireNode& node) const;
    // With `operations_` held: the playing streams that the taps of `session` take (every other
    // process's, when none of our taps is on it).
    std::uint32_t playingSources(PipeWireSession& session) const;
    std::uint32_t outputsOffDefault(const PipeWireSession& session) const;
    static std::vector<PipeWireNode> strandedStreams(const PipeWireSession& session);

    const PipeWireSessionSupervisor& sessions_;

    // Creation, destruction, start and stop of objects, and the property reads of them.
    mutable std::mutex operations_;
    std::map<graph::CaptureSinkId, Tap> taps_;
    std::map<graph::EqualizerNodeId, Aggregate> aggregates_;
    std::uint32_t nextObject_;
    unsigned tapSerial_ = 0;
    // Streams handed back after a stop that the session manager would not link to the default
    // device: linked by us, until a tap takes streams again.
    std::function<void()> cycleRestart_;
    std::shared_ptr<PipeWireSession> handedBackSession_;
    std::map<std::uint32_t, std::unique_ptr<PipeWirePortLinker>> handedBack_;
};

} // namespace tolvo
