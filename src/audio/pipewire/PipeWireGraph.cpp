/*
 * Answers the audio graph interface by passing each call to one of three helpers. The supervisor
 * holds the current session, the properties read the server and deliver events, and the objects
 * keep our capture sinks and equalizer nodes. Reads of the server fetch the session first and hold
 * a shared reference to it until they return, so a reconnect meanwhile can't destroy it under
 * them. The constructor wires the helpers' callbacks before it starts the supervisor, and the
 * destructor takes them down in a fixed order.
 */
#include "audio/pipewire/PipeWireGraph.h"

#include "audio/pipewire/PipeWireAudioEngine.h"
#include "audio/pipewire/PipeWireOwnObjects.h"
#include "audio/pipewire/PipeWireServerProperties.h"
#include "audio/pipewire/PipeWireSession.h"
#include "audio/pipewire/PipeWireSessionSupervisor.h"
#include "audio/pipewire/PipeWireSocket.h"

namespace tolvo {

// ---- construction ----

PipeWireGraph::PipeWireGraph()
    : supervisor_(std::make_shared<PipeWireSessionSupervisor>()),
      properties_(std::make_shared<PipeWireServerProperties>()),
      objects_(std::make_unique<PipeWireOwnObjects>(*supervisor_)) {
    // A path's cycles (re)starting, maybe at another rate, is news for its subscribers.
    objects_->setCycleRestartHandler([weak = std::weak_ptr<PipeWireServerProperties>(properties_)] {
        // Filters call this on the loop thread when they start streaming. The weak pointer lets a
        // late call find the properties gone and do nothing.
        if (auto properties = weak.lock()) properties->notify(graph::GraphEvent::cycleStarted);
    });
    // The supervisor calls this, so it is there while it runs; the properties may be gone already.
    supervisor_->start([supervisor = supervisor_.get(),
                        weak = std::weak_ptr<PipeWireServerProperties>(properties_)](const PipeWireSession* from) {
        // The supervisor is captured as a plain pointer because a shared one, inside its own
        // callback, would keep it alive for good.
        if (auto properties = weak.lock()) properties->refresh(*supervisor, from);
    });
}

// Stopped first, so the supervisor brings up no session during the teardown. Our sinks and nodes
// go next, while their connection still exists, as everything made on a connection must go before
// it.
PipeWireGraph::~PipeWireGraph() {
    supervisor_->stop();
    objects_->destroyAll();
    // Taken out of the supervisor so that its reference is dropped at the end of this body, after
    // the listeners are cleared.
    std::shared_ptr<PipeWireSession> last = supervisor_->release();
    properties_->clearListeners();
    // Outside every lock: the session's loop thread may be waiting for one, and ending the session
    // waits for that thread.
    last.reset();
}

std::shared_ptr<graph::AudioGraph> PipeWireGraph::create() { return std::make_shared<PipeWireGraph>(); }

bool PipeWireGraph::connected() const {
    const std::shared_ptr<PipeWireSession> session = supervisor_->session();
    // A session can outlast its connection until the supervisor replaces it, so having one is not
    // enough.
    return session && session->connection().alive();
}

// Turns a missing session into an error with the supervisor's code and the caller's operation, so
// each read can return it unchanged.
graph::Result<std::shared_ptr<PipeWireSession>> PipeWireGraph::session(const char* operation) const {
    std::shared_ptr<PipeWireSession> session = supervisor_->session();
    if (!session) return graph::Error{supervisor_->noServer(), operation};
    return session;
}

// ---- the graph ----

graph::Result<graph::NodeId> PipeWireGraph::defaultSink() {
    // `this->` is needed: the new variable hides the method of the same name already in its own
    // initializer.
    const auto session = this->session("read the default sink");
    if (!session) return session.error();
    // The first star opens the result, the second the shared pointer in it.
    return PipeWireServerProperties::defaultSink(**session);
}

graph::Result<graph::SinkInfo> PipeWireGraph::sink(graph::NodeId sink) {
    const auto session = this->session("read the sink");
    if (!session) return session.error();
    return PipeWireServerProperties::sink(**session, sink);
}

graph::Result<graph::ClientId> PipeWireGraph::clientOfProcess(pid_t pid) {
    const auto session = this->session("find the client of a process");
    if (!session) return session.error();
    return PipeWireServerProperties::clientOfProcess(**session, pid);
}

std::vector<graph::RunningApplication> PipeWireGraph::runningApplications() {
    const std::shared_ptr<PipeWireSession> session = supervisor_->session();
    // The return type has no room for an error, so no server and no running application look the
    // same to the caller.
    if (!session) return {};
    return PipeWireServerProperties::runningApplications(*session);
}

graph::Result<std::vector<std::string>> PipeWireGraph::outputApplications() {
    const auto session = this->session("list the applications that play");
    if (!session) return session.error();
    return PipeWireServerProperties::outputApplications(**session);
}

// These six calls fetch the session themselves and fail with the supervisor's code without one, so
// none is checked here. handStrandedStreamsToDefault() can block for about half a second while the
// streams get their links.
graph::Result<std::uint32_t> PipeWireGraph::capturedStreamsPlaying() { return objects_->capturedStreamsPlaying(); }
graph::Result<std::uint32_t> PipeWireGraph::unlinkedCaptureSources() { return objects_->unlinkedCaptureSources(); }
graph::Result<void> PipeWireGraph::relinkCaptureSources() { return objects_->relinkCaptureSources(); }
graph::Result<std::uint32_t> PipeWireGraph::strandedStreams() { return objects_->strandedStreams(); }
graph::Result<void> PipeWireGraph::handStrandedStreamsToDefault() { return objects_->handStrandedStreamsToDefault(); }
graph::Result<std::uint32_t> PipeWireGraph::equalizerNodesOffDefault() { return objects_->equalizerNodesOffDefault(); }

graph::OtherSoundServer PipeWireGraph::otherSoundServer() {
    // The socket is asked only without a session, since a PipeWire system commonly answers
    // PulseAudio clients on such a socket too.
    const bool pulse = !supervisor_->session() && PipeWireSocket::pulseAudioListening();
    return pulse ? graph::OtherSoundServer::pulseAudio : graph::OtherSoundServer::none;
}

// ---- capture sinks and equalizer nodes ----

graph::Result<graph::CaptureSinkId> PipeWireGraph::createCaptureSink(const graph::CaptureSelection& selection) {
    // Blocks until the sink has its id and both input ports, up to two seconds for each. Sinks and
    // equalizer nodes draw ids from one counter starting at 0x80000001, whose top bit keeps them
    // apart from server objects.
    return objects_->createCaptureSink(selection);
}

graph::Result<void> PipeWireGraph::select(graph::CaptureSinkId sink, const graph::CaptureSelection& selection) {
    return objects_->select(sink, selection);
}

// The sink itself stays until destroyCaptureSink(). A second call for the same sink succeeds
// without doing anything.
graph::Result<void> PipeWireGraph::handBack(graph::CaptureSinkId sink) { return objects_->handBack(sink); }
graph::Result<void> PipeWireGraph::destroyCaptureSink(graph::CaptureSinkId sink) {
    return objects_->destroyCaptureSink(sink);
}
// This is the rate of the session's graph, so sinks on the same session report the same value.
graph::Result<double> PipeWireGraph::captureRate(graph::CaptureSinkId sink) { return objects_->captureRate(sink); }

// Only records the request, after checking that the source sink belongs to the current session;
// the filter or capture stream is made by start().
graph::Result<graph::EqualizerNodeId> PipeWireGraph::createEqualizerNode(const graph::EqualizerNodeSpec& nodeRequest) {
    return objects_->createEqualizerNode(nodeRequest);
}

// A stopped node just remembers the name for its next start. A node made without a sink refuses
// with EOPNOTSUPP.
graph::Result<void> PipeWireGraph::moveEqualizerNode(graph::EqualizerNodeId node, const std::string& sinkName) {
    return objects_->moveEqualizerNode(node, sinkName);
}

// Accepts 16 to 8192 frames. A running node keeps its size until it is stopped and started again.
graph::Result<void> PipeWireGraph::setBufferFrames(graph::EqualizerNodeId node, std::uint32_t frames) {
    return objects_->setBufferFrames(node, frames);
}

// Fails with EBUSY while the node runs, because the running filter or stream works on its own copy
// of the callback.
graph::Result<void> PipeWireGraph::setProcess(graph::EqualizerNodeId node, graph::ProcessCallback process) {
    return objects_->setProcess(node, std::move(process));
}

graph::Result<void> PipeWireGraph::start(graph::EqualizerNodeId node) { return objects_->start(node); }
// Keeps the callback, so start() works again without another setProcess().
graph::Result<void> PipeWireGraph::stop(graph::EqualizerNodeId node) { return objects_->stop(node); }
graph::Result<void> PipeWireGraph::destroyEqualizerNode(graph::EqualizerNodeId node) {
    return objects_->destroyEqualizerNode(node);
}

// ---- news and the engine ----

graph::Result<graph::Subscription> PipeWireGraph::subscribe(graph::GraphEvent event,
                                                            const std::shared_ptr<SerialQueue>& queue,
                                                            std::function<void()> onEvent) {
    return properties_->subscribe(event, queue, std::move(onEvent));
}

graph::Result<void> PipeWireGraph::unsubscribe(graph::Subscription subscription) {
    return properties_->unsubscribe(subscription);
}

std::unique_ptr<graph::AudioEngine> PipeWireGraph::makeEngine() {
    // The engine gets a way to ask for the session instead of a session, so it finds the new one
    // after a reconnect. The weak pointer keeps it from prolonging the supervisor's life past the
    // graph's; null means the graph or the server is gone.
    return std::make_unique<PipeWireAudioEngine>([weak = std::weak_ptr<PipeWireSessionSupervisor>(supervisor_)] {
        const std::shared_ptr<PipeWireSessionSupervisor> supervisor = weak.lock();
        return supervisor ? supervisor->session() : nullptr;
    });
}

} // namespace tolvo
