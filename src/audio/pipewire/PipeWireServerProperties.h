#pragma once

#include "audio/graph/AudioGraph.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvo {

class PipeWireSession;
class PipeWireSessionSupervisor;
struct PipeWireNode;

// What the server's objects tell (sinks are output devices, clients grouped by process id are
// processes), and the subscribers told when the default sink or the graph rate changes, the default
// sink plays on another route of its card, or an output stream of another process appears or
// starts playing.
//
// Lock order: the supervisor's lock -> this lock.
class PipeWireServerProperties {
public:
    static graph::NodeId defaultSink(const PipeWireSession& session);
    static graph::Result<graph::SinkInfo> sink(const PipeWireSession& session, graph::NodeId sink);
    // The lowest client id of the process; kNone when it has none.
    static graph::ClientId clientOfProcess(const PipeWireSession& session, pid_t pid);
    static std::vector<std::string> outputApplications(const PipeWireSession& session);
    // One entry per identifier a client states (application.id, application.process.binary).
    static std::vector<graph::RunningApplication> runningApplications(const PipeWireSession& session);

    graph::Result<graph::Subscription> subscribe(graph::GraphEvent event, const std::shared_ptr<SerialQueue>& queue,
                                                 std::function<void()> onEvent);
    graph::Result<void> unsubscribe(graph::Subscription subscription);
    void clearListeners();
    // Tells the subscribers of `event`, on their queues.
    void notify(graph::GraphEvent event) { fire(event); }

    // Tells the subscribers when the default sink, the graph rate or the other processes' streams
    // changed; `session` is where the news came from (null: the connection is gone), ignored
    // unless `supervisor` still has it.
    void refresh(const PipeWireSessionSupervisor& supervisor, const PipeWireSession* session);

private:
    struct Listener {
        graph::Subscription subscription;
        graph::GraphEvent event;
        std::shared_ptr<SerialQueue> queue; // kept until the subscriber leaves
        std::shared_ptr<const std::function<void()>> onEvent;
        std::shared_ptr<std::atomic<bool>> alive;
    };

    void fire(graph::GraphEvent event);
    // The card route the sink plays on; empty for a sink without one (a virtual sink).
    static std::string activeRoute(const PipeWireSession& session, const PipeWireNode& sink);

    // The subscribers and what they were last told.
    std::mutex mutex_;
    std::vector<Listener> listeners_;
    graph::Subscription nextSubscription_ = 1;
    graph::NodeId lastDefault_ = graph::kNone;
    std::string lastRoute_;
    double lastRate_ = 0;
    std::vector<std::uint32_t> lastStreams_; // the output streams of other processes, sorted
    std::vector<std::uint32_t> lastPlaying_; // those of them that play, sorted
};

} // namespace tolvo
