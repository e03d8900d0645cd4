#pragma once

#include "audio/graph/AudioGraph.h"

#include <memory>

namespace tolvo {

class PipeWireOwnObjects;
class PipeWireServerProperties;
class PipeWireSession;
class PipeWireSessionSupervisor;

// The audio graph on the sound server (PipeWire with a session manager).
//
// - A capture sink is a null sink owned by our client ("TOLVO System Tap"): the output streams it
//   takes are routed into it through their per-stream target, so they no longer reach the hardware
//   directly, and handed back when it goes. The user's default sink is never written.
// - An equalizer node with a sink is a filter from the capture sink's monitor to that sink, run in
//   the sink's graph cycle with its planar ports; without one, a capture stream on the capture sink.
// - Output devices are sinks (told apart by node.name), processes are the server's clients grouped
//   by process id.
// - When the server goes away the graph reconnects by itself; the default-sink subscribers hear
//   of the loss and of the return, when the default sink has a new id.
class PipeWireGraph final : public graph::AudioGraph {
public:
    // Connects at once when it can (a server that is not there yet is retried in the background).
    PipeWireGraph();
    ~PipeWireGraph() override;

    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    // The graph the app installs at start-up.
    static std::shared_ptr<graph::AudioGraph> create();

    // Whether a connection to the server is up now.
    bool connected() const;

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
    graph::OtherSoundServer otherSoundServer() override;

    graph::Result<graph::CaptureSinkId> createCaptureSink(const graph::CaptureSelection& selection) override;
    graph::Result<void> select(graph::CaptureSinkId sink, const graph::CaptureSelection& selection) override;
    graph::Result<void> handBack(graph::CaptureSinkId sink) override;
    graph::Result<void> destroyCaptureSink(graph::CaptureSinkId sink) override;
    graph::Result<double> captureRate(graph::CaptureSinkId sink) override;

    graph::Result<graph::EqualizerNodeId> createEqualizerNode(const graph::EqualizerNodeSpec& nodeRequest) override;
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
    // A capture sink's samples are exactly what the applications send: it goes silent only with them.
    bool captureCanGoSilentWhileSourcesPlay() const override { return false; }

private:
    // The current session, or what to say without one.
    graph::Result<std::shared_ptr<PipeWireSession>> session(const char* operation) const;

    std::shared_ptr<PipeWireSessionSupervisor> supervisor_;
    std::shared_ptr<PipeWireServerProperties> properties_;
    std::unique_ptr<PipeWireOwnObjects> objects_;
};

} // namespace tolvo
