#include "audio/pipewire/PipeWireOwnObjects.h"

#include "audio/pipewire/PipeWireCaptureStream.h"
#include "audio/pipewire/PipeWireError.h"
#include "audio/pipewire/PipeWireFilter.h"
#include "audio/pipewire/PipeWireNullSink.h"
#include "audio/pipewire/PipeWirePortLinker.h"
#include "audio/pipewire/PipeWireSession.h"
#include "audio/pipewire/PipeWireSessionSupervisor.h"
#include "audio/pipewire/PipeWireTapRouting.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

namespace tolvo {

namespace {

using namespace std::chrono_literals;
constexpr std::uint32_t kOwnObjectBit = 0x80000000; // capture sinks and nodes; server objects never have it
constexpr std::uint32_t kMinQuantum = 16;
constexpr std::uint32_t kMaxQuantum = 8192;
// How long a stream handed back may take to reach the default device before its target is cleared.
constexpr auto kHandBackWait = 500ms;
// How long the sink an equalizer node moves to may take to run its new links before the old ones go.
constexpr auto kMoveWait = 500ms;
// How long a path woken for a start may take to run its first cycles.
constexpr auto kWakeWait = 500ms;

// Direction matters, and one link is enough: a stereo stream with just its left channel linked
// already counts as linked.
bool linked(const std::vector<PipeWireLink>& links, std::uint32_t from, std::uint32_t to) {
    return std::any_of(links.begin(), links.end(),
                       [&](const PipeWireLink& link) { return link.outputNode == from && link.inputNode == to; });
}

bool linkedAnywhere(const std::vector<PipeWireLink>& links, std::uint32_t from) {
    return std::any_of(links.begin(), links.end(), [&](const PipeWireLink& link) { return link.outputNode == from; });
}

// The links that take `stream` into a sink that is not ours: past the tap, straight to a device.
std::vector<std::uint32_t> linksPastOurSinks(const PipeWireSession& session, const std::vector<PipeWireLink>& links,
                                             std::uint32_t stream) {
    std::vector<std::uint32_t> past;
    for (const PipeWireLink& link : links) {
        if (link.outputNode != stream) continue;
        const std::optional<PipeWireNode> peer = session.registry().node(link.inputNode);
        if (peer && peer->mediaClass == "Audio/Sink" && !session.isOwnNode(*peer)) past.push_back(link.id);
    }
    return past;
}

// Waits (within kWakeWait) until `filter` has run `count` more cycles, and returns just after the
// last of them began: a move asked for then has most of a cycle to land before the next one.
void awaitCycles(const PipeWireFilter& filter, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWakeWait;
    const std::uint64_t target = filter.cycles() + count;
    while (filter.cycles() < target && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200us);
}

// An output stream of an application other than us.
bool othersStream(const PipeWireSession& session, const PipeWireNode& node) {
    if (node.mediaClass != PipeWireSession::kOutputStreamClass) return false;
    const int pid = session.processOfNode(node);
    // A stream whose process reads as 0 is left out, because it cannot be told from one of ours.
    return pid != 0 && pid != getpid();
}

graph::Error failure(int code, const char* operation) { return graph::Error{code, operation}; }

graph::Error failure(const PipeWireError& error, const char* operation) {
    return graph::Error{PipeWireSession::statusOfError(error.error()), operation};
}

} // namespace

PipeWireOwnObjects::PipeWireOwnObjects(const PipeWireSessionSupervisor& sessions)
    : sessions_(sessions), nextObject_(kOwnObjectBit | 1) {}

PipeWireOwnObjects::~PipeWireOwnObjects() = default;

// Callers do not hold operations_ here: the resets wait for a callback in progress, and one that
// needed that lock would then never finish. Resetting a pointer that is already empty does
// nothing, so an idle callback may be passed.
void PipeWireOwnObjects::stopProc(Proc& proc) {
    proc.filter.reset(); // each returns once the data thread left the callback
    proc.capture.reset();
}

void PipeWireOwnObjects::tearDown(Tap& tap) {
    {
        PipeWireConnection::Lock lock(tap.session->connection());
        tap.session->registry().removeListener(tap.listenerToken); // none left after a hand-over
        tap.routing->releaseAll(); // streams go back before their sink goes
    }
    tap.joined.clear();
    tap.sink.reset();
    tap.routing.reset();
}

// With `operations_` held. A stream that a newer tap of the same session has also taken stays with
// it: handing it back would send it to the hardware unequalized. Its target is written again, in
// case it last pointed here.
void PipeWireOwnObjects::handOver(Tap& leaving) {
    PipeWireConnection::Lock lock(leaving.session->connection());
    // The leaving tap takes no stream from here on: its listener would take back a stream handed
    // over below at the stream's next change, and its teardown would then clear the newer tap's
    // target, leaving the stream to the session manager's default device while the newer tap
    // still counts it as its own.
    leaving.session->registry().removeListener(std::exchange(leaving.listenerToken, 0));
    const std::set<std::uint32_t> streams = leaving.routing->router.routed();
    for (const std::uint32_t stream : streams) {
        for (auto it = taps_.rbegin(); it != taps_.rend(); ++it) {
            Tap& other = it->second;
            if (&other == &leaving || other.session != leaving.session) continue;
            if (!other.routing->router.routes(stream)) continue;
            leaving.routing->router.forget(stream);
            other.routing->router.route(stream, other.routing->sinkSerial);
            break;
        }
    }
}

std::set<int> PipeWireOwnObjects::listedProcesses(const PipeWireSession& session,
                                                  const graph::CaptureSelection& selection) const {
    std::set<int> processes;
    for (const graph::ClientId object : selection.clients) {
        if (const auto client = clientOfProcessObject(session, object)) {
            if (const int pid = PipeWireSession::processOf(*session.registry().client(*client))) processes.insert(pid);
        }
    }
    return processes;
}

std::optional<std::uint32_t> PipeWireOwnObjects::clientOfProcessObject(const PipeWireSession& session,
                                                                       graph::ClientId object) const {
    const std::optional<std::uint32_t> id = session.globalID(object);
    if (!id || !session.registry().client(*id)) return std::nullopt;
    return id;
}

void PipeWireOwnObjects::destroyAll() {
    std::map<graph::EqualizerNodeId, Aggregate> aggregates;
    std::map<graph::CaptureSinkId, Tap> taps;
    // Released after the lock: the last reference to a dead session joins its loop thread.
    std::shared_ptr<PipeWireSession> handedBackSession;
    std::map<std::uint32_t, std::unique_ptr<PipeWirePortLinker>> handedBack;
    {
        std::lock_guard guard(operations_);
        handedBackSession = std::move(handedBackSession_);
        handedBack.swap(handedBack_);
        aggregates.swap(aggregates_);
        taps.swap(taps_);
    }
    for (auto& [id, aggregate] : aggregates) stopProc(aggregate.proc);
    for (auto& [id, tap] : taps) tearDown(tap);
}

// ---- taps ----

graph::Result<graph::CaptureSinkId> PipeWireOwnObjects::createCaptureSink(const graph::CaptureSelection& selection) {
    constexpr const char* operation = "create the capture sink";
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return failure(sessions_.noServer(), operation);

    // The tap routes those streams now; what routed them goes after the lock.
    std::shared_ptr<PipeWireSession> handedBackSession;
    std::map<std::uint32_t, std::unique_ptr<PipeWirePortLinker>> handedBack;
    std::lock_guard guard(operations_);
    handedBackSession = std::move(handedBackSession_);
    handedBack.swap(handedBack_);
    std::set<int> processes = listedProcesses(*session, selection);

    Tap tap;
    tap.session = session;
    const std::string nodeName = "tolvo-system-tap-" + std::to_string(getpid()) + "-" + std::to_string(++tapSerial_);
    try {
        tap.sink = std::make_unique<PipeWireNullSink>(
            session->connection(), nodeName, selection.description.empty() ? "TOLVO System Tap" : selection.description);
    } catch (const PipeWireError& error) {
        return failure(error, operation);
    }
    tap.nodeId = tap.sink->waitForNodeId();
    if (tap.nodeId == 0) {
        return failure(tap.sink->error() != 0 ? PipeWireSession::statusOfError(tap.sink->error()) : EIO, operation);
    }
    PipeWireRegistry& registry = session->registry();
    // Streams are routed only once the sink can take them: a target without its input ports yet is
    // one the session manager passes over for the default device, where they would play unequalized.
    const auto ready = [&] {
        const std::optional<PipeWireNode> node = registry.node(tap.nodeId);
        if (!node || node->serial == 0) return false;
        int inputs = 0;
        for (const PipeWirePort& port : registry.ports(tap.nodeId)) {
            if (port.direction == PipeWirePortDirection::input) ++inputs;
        }
        return inputs >= 2;
    };
    if (!registry.waitUntil(ready, 2s)) return failure(ETIMEDOUT, operation);

    tap.routing = std::make_shared<PipeWireTapRouting>(
        *session, registry.node(tap.nodeId)->serial, tap.nodeId, selection.kind, std::move(processes),
        std::set<std::string>(selection.applications.begin(), selection.applications.end()));
    // A sink taken only while read leaves the streams where they play until its reader runs.
    if (!selection.whenRead) startTaking(tap);
    const graph::CaptureSinkId id = nextObject_++;
    taps_.emplace(id, std::move(tap));
    return id;
}

void PipeWireOwnObjects::startTaking(Tap& tap) {
    PipeWireConnection::Lock lock(tap.session->connection());
    tap.routing->considerAll();
    tap.listenerToken = tap.session->registry().addListener(
        [routing = tap.routing](PipeWireObject object, PipeWireChange change, std::uint32_t id) {
            routing->onChange(object, change, id);
        });
    tap.taking = true;
}

std::unique_ptr<PipeWireFilter> PipeWireOwnObjects::wake(const Tap& tap) {
    PipeWireFilter::Options options;
    options.nodeName = "tolvo-waker";
    options.description = "TOLVO Waker";
    options.sinkNode = tap.nodeId;
    options.passive = false;
    try {
        return std::make_unique<PipeWireFilter>(
            tap.session->connection(), tap.session->registry(), options,
            [](float* const*, float* const* outputs, uint32_t frames, uint64_t, uint32_t) {
                for (int c = 0; c < 2; ++c) std::fill_n(outputs[c], frames, 0.0F);
            });
    } catch (const PipeWireError&) {
        return nullptr; // the streams wake the path themselves, as late as ever
    }
}

// The sink and the filter sleep while nothing plays into them (both are passive), and a stream
// moved in woke them a cycle or two late: the speakers missed those cycles, one start in four. The
// waker plays into the sink until the streams are in, so that they join a path that already runs;
// the filter, flat until sound reaches it, takes them over without a seam.
void PipeWireOwnObjects::takeIntoRunningPath(Tap& tap, const PipeWireFilter& filter) {
    PipeWireSession& session = *tap.session;
    PipeWireRegistry& registry = session.registry();
    const std::unique_ptr<PipeWireFilter> waker = wake(tap);
    if (waker) awaitCycles(filter, 2);

    startTaking(tap);
    std::set<std::uint32_t> streams;
    {
        PipeWireConnection::Lock lock(session.connection());
        streams = tap.routing->router.routed();
    }
    registry.waitUntil(
        [&] {
            const std::vector<PipeWireLink> links = registry.links();
            return std::all_of(streams.begin(), streams.end(), [&](std::uint32_t stream) {
                const std::optional<PipeWireNode> node = registry.node(stream);
                if (!node) return true; // it ended meanwhile
                if (!linksPastOurSinks(session, links, stream).empty()) return false;
                bool in = false;
                for (const PipeWireLink& link : links) {
                    if (link.outputNode != stream || link.inputNode != tap.nodeId) continue;
                    if (node->running && !link.active) return false;
                    in = true;
                }
                return in;
            });
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kHandBackWait));
}

graph::Result<void> PipeWireOwnObjects::destroyCaptureSink(graph::CaptureSinkId tap) {
    Tap gone;
    {
        std::lock_guard guard(operations_);
        const auto it = taps_.find(tap);
        if (it == taps_.end()) return failure(ESRCH, "destroy the capture sink");
        handOver(it->second); // needs the other taps, under the lock
        gone = std::move(it->second);
        taps_.erase(it);
    }
    tearDown(gone);
    return {};
}

// The streams go back to where they would play without us while the sink stays: its monitor
// carries them until the session manager has moved each, so whatever plays it meanwhile leaves no
// hole. The waker keeps the path running meanwhile, as the streams leaving it would otherwise let
// it sleep in mid-move. Returns once each is linked elsewhere, no more to the sink, and its new
// links carry data (or after half a second): a link exists well before its ports have negotiated
// and joined the cycles, and our nodes leaving the graph in that moment cost the speakers a
// quantum or two.
graph::Result<void> PipeWireOwnObjects::handBack(graph::CaptureSinkId tap) {
    std::shared_ptr<PipeWireSession> session;
    std::set<std::uint32_t> streams;
    std::uint32_t sink = 0;
    std::unique_ptr<PipeWireFilter> waker; // the path runs on while the streams leave it
    {
        std::lock_guard guard(operations_);
        const auto it = taps_.find(tap);
        if (it == taps_.end()) return failure(ESRCH, "hand back the captured streams");
        if (it->second.handedBack) return {};
        handOver(it->second); // the tap stops taking streams there
        Tap& leaving = it->second;
        waker = wake(leaving);
        if (waker) awaitCycles(*waker, 2);
        PipeWireConnection::Lock lock(leaving.session->connection());
        streams = leaving.routing->router.routed();
        leaving.routing->releaseAll();
        leaving.handedBack = true;
        session = leaving.session;
        sink = leaving.nodeId;
    }
    PipeWireRegistry& registry = session->registry();
    registry.waitUntil(
        [&] {
            const std::vector<PipeWireLink> links = registry.links();
            return std::all_of(streams.begin(), streams.end(), [&](std::uint32_t stream) {
                if (!registry.node(stream)) return true; // it ended meanwhile
                bool elsewhere = false;
                for (const PipeWireLink& link : links) {
                    if (link.outputNode != stream) continue;
                    if (link.inputNode == sink || !link.active) return false;
                    elsewhere = true;
                }
                return elsewhere;
            });
        },
        500ms);
    return {};
}

graph::Result<double> PipeWireOwnObjects::captureRate(graph::CaptureSinkId sink) const {
    std::lock_guard guard(operations_);
    const auto it = taps_.find(sink);
    if (it == taps_.end()) return failure(ESRCH, "read the capture sink's rate");
    return it->second.session->graphRate();
}

graph::Result<void> PipeWireOwnObjects::select(graph::CaptureSinkId sink, const graph::CaptureSelection& selection) {
    constexpr const char* operation = "change the captured streams";
    std::lock_guard guard(operations_);
    const auto it = taps_.find(sink);
    if (it == taps_.end()) return failure(ESRCH, operation);
    Tap& tap = it->second;
    if (!tap.session->connection().alive()) return failure(EHOSTDOWN, operation);
    std::set<int> processes = listedProcesses(*tap.session, selection);
    // Streams the capture sink no longer takes lose the links we made into it, so that they play
    // where the session manager puts them; those links go after the loop lock.
    std::vector<std::unique_ptr<PipeWirePortLinker>> unjoined;
    {
        PipeWireConnection::Lock lock(tap.session->connection());
        tap.routing->kind = selection.kind;
        tap.routing->processes = std::move(processes);
        tap.routing->applications = {selection.applications.begin(), selection.applications.end()};
        if (tap.taking) tap.routing->considerAll();
        for (auto joined = tap.joined.begin(); joined != tap.joined.end();) {
            if (tap.routing->router.routes(joined->first)) {
                ++joined;
                continue;
            }
            unjoined.push_back(std::move(joined->second));
            joined = tap.joined.erase(joined);
        }
    }
    return {};
}

// ---- equalizer nodes ----

graph::Result<graph::EqualizerNodeId>
PipeWireOwnObjects::createEqualizerNode(const graph::EqualizerNodeSpec& nodeRequest) {
    constexpr const char* operation = "create the equalizer node";
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return failure(sessions_.noServer(), operation);

    std::lock_guard guard(operations_);
    Aggregate aggregate;
    aggregate.session = session;
    aggregate.name = nodeRequest.description;
    aggregate.captureRate = nodeRequest.rate;
    if (nodeRequest.sink) {
        if (!session->userSink(*nodeRequest.sink)) return failure(ENODEV, operation);
        aggregate.master = nodeRequest.sink;
    }
    const auto tap = taps_.find(nodeRequest.source);
    if (tap == taps_.end() || tap->second.session != session) return failure(ESRCH, operation);
    aggregate.tap = nodeRequest.source;

    const graph::EqualizerNodeId id = nextObject_++;
    aggregates_.emplace(id, std::move(aggregate));
    return id;
}

graph::Result<void> PipeWireOwnObjects::destroyEqualizerNode(graph::EqualizerNodeId node) {
    Aggregate gone;
    {
        std::lock_guard guard(operations_);
        const auto it = aggregates_.find(node);
        if (it == aggregates_.end()) return failure(ESRCH, "destroy the equalizer node");
        gone = std::move(it->second);
        aggregates_.erase(it);
    }
    stopProc(gone.proc);
    return {};
}

// The node's outputs are relinked; the lock is held while they wait for the new links, a few
// cycles at most, so that nothing else rearranges the node meanwhile.
graph::Result<void> PipeWireOwnObjects::moveEqualizerNode(graph::EqualizerNodeId node, const std::string& sinkName) {
    constexpr const char* operation = "move the equalizer node";
    std::lock_guard guard(operations_);
    const auto it = aggregates_.find(node);
    if (it == aggregates_.end()) return failure(ESRCH, operation);
    Aggregate& aggregate = it->second;
    if (!aggregate.master) return failure(EOPNOTSUPP, operation); // a capture stream plays on no sink
    PipeWireSession& session = *aggregate.session;
    if (!session.connection().alive()) return failure(EHOSTDOWN, operation);
    const std::optional<PipeWireNode> sink = session.userSink(sinkName);
    if (!sink) return failure(ENODEV, operation);
    aggregate.master = sinkName;
    // New links that are slow to run still come up: the node plays there as soon as they do.
    if (aggregate.proc.filter) aggregate.proc.filter->moveOutput(sink->id, kMoveWait);
    return {};
}

graph::Result<void> PipeWireOwnObjects::setBufferFrames(graph::EqualizerNodeId node, std::uint32_t frames) {
    constexpr const char* operation = "set the buffer size";
    std::lock_guard guard(operations_);
    const auto it = aggregates_.find(node);
    if (it == aggregates_.end()) return failure(ESRCH, operation);
    if (frames < kMinQuantum || frames > kMaxQuantum) return failure(EINVAL, operation);
    // Asked of the graph when the callback's node is made.
    it->second.latencyFrames = frames;
    return {};
}

graph::Result<void> PipeWireOwnObjects::setProcess(graph::EqualizerNodeId node, graph::ProcessCallback process) {
    constexpr const char* operation = "set up the process callback";
    if (!process) return failure(EINVAL, operation);
    std::lock_guard guard(operations_);
    const auto it = aggregates_.find(node);
    if (it == aggregates_.end()) return failure(ESRCH, operation);
    if (it->second.proc.running()) return failure(EBUSY, operation);
    it->second.proc.process = std::move(process);
    return {};
}

graph::Result<void> PipeWireOwnObjects::start(graph::EqualizerNodeId node) {
    std::lock_guard guard(operations_);
    const auto it = aggregates_.find(node);
    if (it == aggregates_.end()) return failure(ESRCH, "start the equalizer node");
    if (it->second.proc.running()) return {};
    return startProc(it->second);
}

graph::Result<void> PipeWireOwnObjects::stop(graph::EqualizerNodeId node) {
    Ending ending;
    {
        std::lock_guard guard(operations_);
        const auto it = aggregates_.find(node);
        if (it == aggregates_.end()) return failure(ESRCH, "stop the equalizer node");
        ending.session = it->second.session;
        ending.proc.filter = std::move(it->second.proc.filter);
        ending.proc.capture = std::move(it->second.proc.capture);
    }
    stopProc(ending.proc);
    return {};
}

// With `operations_` held.
graph::Result<void> PipeWireOwnObjects::startProc(Aggregate& aggregate) {
    constexpr const char* operation = "start the equalizer node";
    const auto tap = taps_.find(aggregate.tap);
    if (tap == taps_.end() || tap->second.session != aggregate.session) return failure(ESRCH, operation);
    if (!aggregate.proc.process) return failure(EINVAL, operation);
    PipeWireSession& session = *aggregate.session;
    if (!session.connection().alive()) return failure(EHOSTDOWN, operation);
    Proc& proc = aggregate.proc;
    try {
        if (aggregate.master) {
            const std::optional<PipeWireNode> sink = session.userSink(*aggregate.master);
            if (!sink) return failure(ENODEV, operation);
            PipeWireFilter::Options options;
            options.nodeName = "tolvo-output";
            options.description = aggregate.name;
            options.sourceNode = tap->second.nodeId;
            options.sourceIsMonitor = true;
            options.sinkNode = sink->id;
            options.latencyFrames = aggregate.latencyFrames;
            options.onStreaming = cycleRestart_;
            // Real-time data thread: the graph's own planar port buffers, one channel each.
            proc.filter = std::make_unique<PipeWireFilter>(
                session.connection(), session.registry(), options,
                [process = proc.process](float* const* inputs, float* const* outputs, uint32_t frames,
                                         uint64_t position, uint32_t rate) {
                    const graph::AudioBuffers in{inputs, 2, 1, frames};
                    const graph::AudioBuffers out{outputs, 2, 1, frames};
                    process(graph::Cycle{position, static_cast<double>(rate)}, in, out);
                });
        } else {
            proc.capture = std::make_unique<PipeWireCaptureStream>(
                session.connection(), aggregate.name, tap->second.sink->nodeName(),
                static_cast<uint32_t>(aggregate.captureRate > 0 ? aggregate.captureRate : session.graphRate()),
                [process = proc.process](const float* interleaved, uint32_t frames, uint64_t cycleNanos, uint32_t rate) {
                    float* const data[1] = {const_cast<float*>(interleaved)};
                    const graph::AudioBuffers in{data, 1, 2, frames};
                    process(graph::Cycle{0, static_cast<double>(rate), cycleNanos}, in, graph::AudioBuffers{});
                },
                cycleRestart_);
        }
    } catch (const PipeWireError& error) {
        return failure(error, operation);
    }
    Tap& read = tap->second;
    if (!read.taking && !read.handedBack) {
        if (proc.filter) takeIntoRunningPath(read, *proc.filter);
        else startTaking(read); // a capture fades in on its own clock: no seam to keep
    }
    return {};
}

// ---- the system's questions about our paths ----

std::vector<std::pair<graph::CaptureSinkId, std::uint32_t>> PipeWireOwnObjects::unlinkedSources(
    PipeWireSession& session) const {
    std::vector<std::pair<graph::CaptureSinkId, std::uint32_t>> unlinked;
    if (taps_.empty()) return unlinked;
    const std::vector<PipeWireLink> links = session.registry().links();
    const std::vector<PipeWireNode> nodes = session.registry().nodes();
    PipeWireConnection::Lock lock(session.connection()); // the routing's process list
    bool onSession = false;
    for (const auto& [id, tap] : taps_) {
        if (tap.session.get() != &session || tap.handedBack) continue;
        onSession = true;
        if (!tap.taking) continue; // its streams play where they are until it is read
        for (const PipeWireNode& node : nodes) {
            if (!tap.routing->wanted(node)) continue;
            if (!linked(links, node.id, tap.nodeId) || !linksPastOurSinks(session, links, node.id).empty())
                unlinked.emplace_back(id, node.id);
        }
    }
    // Taps left on a connection that broke take nothing of the server that came back.
    if (!onSession) {
        for (const PipeWireNode& node : nodes) {
            if (othersStream(session, node)) unlinked.emplace_back(graph::kNone, node.id);
        }
    }
    return unlinked;
}

bool PipeWireOwnObjects::placedByATap(PipeWireSession& session, const PipeWireNode& node) const {
    PipeWireConnection::Lock lock(session.connection()); // the routing's process list and streams
    return std::any_of(taps_.begin(), taps_.end(), [&](const auto& entry) {
        const Tap& tap = entry.second;
        return tap.session.get() == &session && !tap.handedBack &&
               (tap.routing->wanted(node) || tap.routing->router.routes(node.id) ||
                tap.routing->keptOut.routes(node.id));
    });
}

std::uint32_t PipeWireOwnObjects::playingSources(PipeWireSession& session) const {
    const std::vector<PipeWireNode> nodes = session.registry().nodes();
    PipeWireConnection::Lock lock(session.connection()); // the routings' lists
    std::vector<const PipeWireTapRouting*> routings;
    for (const auto& [id, tap] : taps_) {
        if (tap.session.get() == &session && !tap.handedBack) routings.push_back(tap.routing.get());
    }
    std::uint32_t count = 0;
    for (const PipeWireNode& node : nodes) {
        if (!node.running) continue;
        const bool taken = routings.empty() ? othersStream(session, node)
                                            : std::any_of(routings.begin(), routings.end(), [&](const auto* routing) {
                                                  return routing->wanted(node);
                                              });
        if (taken) ++count;
    }
    return count;
}

std::uint32_t PipeWireOwnObjects::outputsOffDefault(const PipeWireSession& session) const {
    const std::optional<PipeWireNode> sink = session.defaultSink();
    const std::vector<PipeWireLink> links = session.registry().links();
    std::uint32_t count = 0;
    for (const auto& [id, aggregate] : aggregates_) {
        const Proc& proc = aggregate.proc;
        if (!proc.running()) continue;
        if (aggregate.session.get() != &session) {
            ++count;
            continue;
        }
        if (!proc.filter) continue; // a capture plays on no device
        // A filter whose node is not known yet is still starting.
        const std::uint32_t node = proc.filter->nodeId();
        if (sink && node != 0 && !linked(links, node, sink->id)) ++count;
    }
    return count;
}

std::vector<PipeWireNode> PipeWireOwnObjects::strandedStreams(const PipeWireSession& session) {
    const std::vector<PipeWireLink> links = session.registry().links();
    std::vector<PipeWireNode> stranded;
    for (const PipeWireNode& node : session.registry().nodes()) {
        // Any outgoing link will do, so a stream playing on a device other than the default is not
        // stranded.
        if (othersStream(session, node) && !linkedAnywhere(links, node.id)) stranded.push_back(node);
    }
    return stranded;
}

graph::Result<std::uint32_t> PipeWireOwnObjects::unlinkedCaptureSources() const {
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return failure(sessions_.noServer(), "count the unlinked captured streams");
    std::lock_guard guard(operations_);
    return static_cast<std::uint32_t>(unlinkedSources(*session).size());
}

graph::Result<std::uint32_t> PipeWireOwnObjects::capturedStreamsPlaying() const {
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return failure(sessions_.noServer(), "count the captured streams");
    std::lock_guard guard(operations_);
    return playingSources(*session);
}

graph::Result<std::uint32_t> PipeWireOwnObjects::equalizerNodesOffDefault() const {
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return failure(sessions_.noServer(), "count the equalizer nodes off the default sink");
    std::lock_guard guard(operations_);
    return outputsOffDefault(*session);
}

graph::Result<std::uint32_t> PipeWireOwnObjects::strandedStreams() const {
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return failure(sessions_.noServer(), "count the stranded streams");
    std::lock_guard guard(operations_);
    return static_cast<std::uint32_t>(strandedStreams(*session).size());
}

graph::Result<void> PipeWireOwnObjects::relinkCaptureSources() {
    constexpr const char* operation = "link the captured streams again";
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return failure(sessions_.noServer(), operation);
    std::lock_guard guard(operations_);
    const auto unlinked = unlinkedSources(*session);
    const std::vector<PipeWireLink> links = session->registry().links();
    graph::Result<void> result;
    for (const auto& [id, node] : unlinked) {
        if (id == graph::kNone) {
            result = failure(EHOSTDOWN, operation); // no capture sink of ours on this server
            continue;
        }
        Tap& tap = taps_.at(id);
        // A stream that also reaches a device directly plays twice. Its target was lost or
        // overridden (or someone linked it by hand): it is pointed at the tap again and the
        // links past the tap go, ours from a hand-back included.
        if (const std::vector<std::uint32_t> past = linksPastOurSinks(*session, links, node); !past.empty()) {
            handedBack_.erase(node);
            PipeWireConnection::Lock lock(session->connection());
            tap.routing->router.route(node, tap.routing->sinkSerial);
            for (const std::uint32_t link : past) session->registry().destroy(link);
        }
        if (linked(links, node, tap.nodeId)) continue;
        // The session manager still counts the lost links as its own and would not make them
        // again: we link the stream's outputs to the tap ourselves.
        auto& joined = tap.joined[node];
        joined = std::make_unique<PipeWirePortLinker>(session->connection(), session->registry(), false);
        joined->connect(node, false, tap.nodeId);
    }
    return result;
}

graph::Result<void> PipeWireOwnObjects::handStrandedStreamsToDefault() {
    constexpr const char* operation = "hand the stranded streams to the default sink";
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return failure(sessions_.noServer(), operation);
    const std::optional<PipeWireNode> sink = session->defaultSink();
    if (!sink || sink->serial == 0) return failure(ENODEV, operation);
    PipeWireRegistry& registry = session->registry();
    std::vector<PipeWireNode> stranded;
    {
        // A stream a tap takes is the tap's to place, also between two of its links while a
        // start is under way: handed to the device as well, it would play there twice.
        std::lock_guard guard(operations_);
        for (const PipeWireNode& node : strandedStreams(*session))
            if (!placedByATap(*session, node)) stranded.push_back(node);
        // A target of its own moves each stream to the default device; cleared once it is there,
        // the stream goes on following the user's choice of device.
        for (const PipeWireNode& node : stranded)
            registry.setMetadata(node.id, "target.object", "Spa:Id", std::to_string(sink->serial));
    }
    registry.waitUntil(
        [&] {
            const std::vector<PipeWireLink> links = registry.links();
            return std::all_of(stranded.begin(), stranded.end(),
                               [&](const PipeWireNode& node) { return linkedAnywhere(links, node.id); });
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kHandBackWait));
    // What this replaces goes after the lock, its links before their session.
    std::shared_ptr<PipeWireSession> previous;
    std::map<std::uint32_t, std::unique_ptr<PipeWirePortLinker>> stale;
    std::lock_guard guard(operations_);
    // A tap made meanwhile has written its own targets into the streams it took.
    std::erase_if(stranded, [&](const PipeWireNode& node) { return placedByATap(*session, node); });
    for (const PipeWireNode& node : stranded) registry.setMetadata(node.id, "target.object", "", std::nullopt);
    // The session manager does not link again a stream it counts as linked (its links were
    // lost without it noticing): we link those ourselves.
    const std::vector<PipeWireLink> links = registry.links();
    if (handedBackSession_ != session) stale.swap(handedBack_);
    previous = std::exchange(handedBackSession_, session);
    for (const PipeWireNode& node : stranded) {
        if (linkedAnywhere(links, node.id)) continue;
        auto& linker = handedBack_[node.id];
        linker = std::make_unique<PipeWirePortLinker>(session->connection(), registry, false);
        linker->connect(node.id, false, sink->id);
    }
    return {};
}

} // namespace tolvo
