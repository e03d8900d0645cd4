/*
 * Answers the graph layer's questions about sinks, processes, applications and rate from a
 * session's registry mirror, and turns changes of that mirror into events for subscribers. The
 * readers keep no state and hand out ids through the session's objectID, so an id stays tied to
 * its connection. refresh takes a snapshot with the same readers, compares it with the remembered
 * one under mutex_, stores it, and then calls fire for what differs. fire only posts to the
 * subscribers' queues; callbacks never run on the thread that brought the news.
 */
#include "audio/pipewire/PipeWireServerProperties.h"

#include "audio/pipewire/PipeWireSession.h"
#include "audio/pipewire/PipeWireSessionSupervisor.h"
#include "runtime/SerialQueue.h"

#include <unistd.h>

#include <pipewire/keys.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

namespace tolvo {

namespace {

// Process id -> the lowest client id of that process: the process's object.
std::map<int, std::uint32_t> processes(const PipeWireSession& session) {
    std::map<int, std::uint32_t> result;
    for (const PipeWireClient& client : session.registry().clients()) {
        const int pid = PipeWireSession::processOf(client);
        if (pid == 0) continue;
        // Keeping the minimum makes the answer independent of the order the clients come in:
        // clients 57 and 41 of process 900 give 900 -> 41 either way.
        auto [it, added] = result.try_emplace(pid, client.id);
        if (!added) it->second = std::min(it->second, client.id);
    }
    return result;
}

// The output streams of other processes, and those of them that play; sorted ids.
struct OthersStreams {
    std::vector<std::uint32_t> present;
    std::vector<std::uint32_t> playing;
};

OthersStreams othersStreams(const PipeWireSession& session) {
    // Collected before the walk below because the predicate given to anyNode must not query the
    // registry, which rules out processOfNode there.
    std::set<std::uint32_t> ownClients;
    const int own = getpid();
    for (const PipeWireClient& client : session.registry().clients()) {
        if (PipeWireSession::processOf(client) == own) ownClients.insert(client.id);
    }
    OthersStreams streams;
    // Used as a visitor: answering false for each node keeps the walk going to the end, and no
    // node is copied.
    session.registry().anyNode([&](const PipeWireNode& node) {
        // A stream whose client is unknown is not in ownClients, so it counts as another
        // process's.
        if (node.mediaClass != PipeWireSession::kOutputStreamClass || ownClients.contains(node.clientId)) return false;
        streams.present.push_back(node.id);
        if (node.running) streams.playing.push_back(node.id);
        return false;
    });
    std::sort(streams.present.begin(), streams.present.end());
    std::sort(streams.playing.begin(), streams.playing.end());
    return streams;
}

// Whether `now` holds an id that `before` lacks; both sorted.
bool gained(const std::vector<std::uint32_t>& before, const std::vector<std::uint32_t>& now) {
    // With before {40, 52}, now {40, 61} is a gain because of 61, while now {40} is not: streams
    // that end are no news here.
    return !std::includes(before.begin(), before.end(), now.begin(), now.end());
}

} // namespace

// ---- reading ----

graph::NodeId PipeWireServerProperties::defaultSink(const PipeWireSession& session) {
    const std::optional<PipeWireNode> sink = session.defaultSink();
    return sink ? session.objectID(sink->id) : graph::kNone;
}

graph::ClientId PipeWireServerProperties::clientOfProcess(const PipeWireSession& session, pid_t pid) {
    const auto all = processes(session);
    const auto it = all.find(pid);
    // Clients without a known process were left out of the map, so pid 0 finds nothing.
    return it == all.end() ? graph::kNone : session.objectID(it->second);
}

std::vector<std::string> PipeWireServerProperties::outputApplications(const PipeWireSession& session) {
    // The set merges the streams of one application into a single name and leaves the result
    // sorted.
    std::set<std::string> names;
    for (const PipeWireNode& node : session.registry().nodes()) {
        if (node.mediaClass != PipeWireSession::kOutputStreamClass) continue;
        const int pid = session.processOfNode(node);
        if (pid == 0 || pid == getpid()) continue;
        if (std::string name = session.applicationOfNode(node); !name.empty()) names.insert(std::move(name));
    }
    return {names.begin(), names.end()};
}

std::string PipeWireServerProperties::activeRoute(const PipeWireSession& session, const PipeWireNode& sink) {
    const auto device = sink.properties.find(PW_KEY_DEVICE_ID);
    const auto profileDevice = sink.properties.find("card.profile.device");
    // Both properties are needed: the device id picks the card, the profile device picks the route
    // on it.
    if (device == sink.properties.end() || profileDevice == sink.properties.end()) return {};
    std::uint32_t deviceId = 0;
    int index = 0;
    const std::string& d = device->second;
    const std::string& p = profileDevice->second;
    // from_chars reports failure in ec and does not throw; an empty, non-numeric or out-of-range
    // value ends as "no route".
    if (std::from_chars(d.data(), d.data() + d.size(), deviceId).ec != std::errc{} ||
        std::from_chars(p.data(), p.data() + p.size(), index).ec != std::errc{}) {
        return {};
    }
    return session.registry().activeOutputRoute(deviceId, index);
}

graph::Result<graph::SinkInfo> PipeWireServerProperties::sink(const PipeWireSession& session, graph::NodeId sink) {
    constexpr const char* operation = "read the sink";
    const std::optional<std::uint32_t> id = session.globalID(sink);
    // An id handed out by an earlier session fails here, so a sink remembered across a reconnect
    // is ENODEV and not some unrelated new global.
    if (!id) return graph::Error{ENODEV, operation};
    const std::optional<PipeWireNode> node = session.registry().node(*id);
    // The node may have left since the id was handed out, and an object id can name any kind of
    // global, hence the class check.
    if (!node || node->mediaClass != "Audio/Sink") return graph::Error{ENODEV, operation};
    graph::SinkInfo info;
    info.name = node->name;
    info.description = node->description;
    // Falls back from the description to node.nick and then to node.name.
    if (info.description.empty()) {
        const auto nick = node->properties.find("node.nick");
        info.description = nick != node->properties.end() ? nick->second : node->name;
    }
    info.route = activeRoute(session, *node);
    info.rate = session.graphRate();
    return info;
}

std::vector<graph::RunningApplication> PipeWireServerProperties::runningApplications(const PipeWireSession& session) {
    std::vector<graph::RunningApplication> applications;
    for (const PipeWireClient& client : session.registry().clients()) {
        const pid_t pid = PipeWireSession::processOf(client);
        if (pid == 0) continue;
        if (!client.applicationId.empty()) applications.push_back({client.applicationId, pid});
        // A client stating "org.example.Player" and binary "player" yields two entries with the
        // same pid; when both strings are equal it yields one. Several clients of one process can
        // repeat an entry.
        if (!client.processBinary.empty() && client.processBinary != client.applicationId) {
            applications.push_back({client.processBinary, pid});
        }
    }
    return applications;
}

// ---- subscribers ----

graph::Result<graph::Subscription> PipeWireServerProperties::subscribe(graph::GraphEvent event,
                                                                       const std::shared_ptr<SerialQueue>& queue,
                                                                       std::function<void()> onEvent) {
    if (!queue || !onEvent) return graph::Error{EINVAL, "subscribe to the graph's news"};
    std::lock_guard guard(mutex_);
    const graph::Subscription subscription = nextSubscription_++;
    // The callback and the flag are shared because fire copies both into queued tasks, which can
    // outlive this entry.
    listeners_.push_back(Listener{subscription, event, queue,
                                  std::make_shared<const std::function<void()>>(std::move(onEvent)),
                                  std::make_shared<std::atomic<bool>>(true)});
    return subscription;
}

graph::Result<void> PipeWireServerProperties::unsubscribe(graph::Subscription subscription) {
    std::optional<Listener> removed; // released outside the lock, on the caller's thread
    std::lock_guard guard(mutex_);
    const auto it = std::find_if(listeners_.begin(), listeners_.end(),
                                 [&](const Listener& entry) { return entry.subscription == subscription; });
    if (it == listeners_.end()) return graph::Error{EINVAL, "unsubscribe from the graph's news"};
    // Tasks already queued hold this same flag and skip the callback once it is cleared. A
    // callback that is past its check still runs to its end.
    it->alive->store(false);
    removed = std::move(*it);
    listeners_.erase(it);
    return {};
}

void PipeWireServerProperties::clearListeners() {
    // Declared before the guard so that it is destroyed after the unlock: dropping the last
    // reference to a queue can wait for its worker, which must not happen under mutex_.
    std::vector<Listener> removed;
    std::lock_guard guard(mutex_);
    for (Listener& entry : listeners_) entry.alive->store(false);
    removed.swap(listeners_);
}

// On a loop thread. The queues are held by their entries, and posted to under the lock, so a queue
// never has its last reference here: it would end on this thread, waiting for its worker.
void PipeWireServerProperties::fire(graph::GraphEvent event) {
    std::lock_guard guard(mutex_);
    for (const Listener& entry : listeners_) {
        if (entry.event != event) continue;
        entry.queue->async([onEvent = entry.onEvent, alive = entry.alive] {
            // Checked when the task runs, not when it is posted, since the subscriber may leave in
            // between.
            if (alive->load()) (*onEvent)();
        });
    }
}

void PipeWireServerProperties::refresh(const PipeWireSessionSupervisor& supervisor, const PipeWireSession* session) {
    // These initial values are what a lost connection reports: no default sink, no route, rate 0
    // and no streams.
    graph::NodeId device = graph::kNone;
    std::string route;
    double rate = 0;
    OthersStreams streams; // none while the connection is gone: after it, every stream is new
    if (session) {
        if (const std::optional<PipeWireNode> sink = session->defaultSink()) {
            device = session->objectID(sink->id);
            route = activeRoute(*session, *sink);
        }
        rate = session->graphRate();
        streams = othersStreams(*session);
    }
    bool deviceChanged = false;
    bool routeChanged = false;
    bool rateChanged = false;
    bool streamStarted = false;
    // Comparing and storing happen in one step while the session is known to be current, so a
    // replaced session cannot overwrite the remembered state. mutex_ is taken inside, which keeps
    // the lock order.
    const bool current = supervisor.whileCurrent(session, [&] {
        std::lock_guard guard(mutex_);
        deviceChanged = device != lastDefault_;
        // A new default sink brings its own route, so a change of both is told as
        // defaultSinkChanged alone.
        routeChanged = !deviceChanged && route != lastRoute_;
        // Rate 0 means no session and is neither told nor stored. Going 48000, lost, 48000 fires
        // nothing, while coming back at 44100 does.
        rateChanged = rate != 0 && rate != lastRate_;
        // Two ways to count as started: a new stream, or a known one that begins to play, as when
        // 70 was present but idle and is now in playing. This must precede the moves below, which
        // empty the snapshot.
        streamStarted = gained(lastStreams_, streams.present) || gained(lastPlaying_, streams.playing);
        lastDefault_ = device;
        lastRoute_ = route;
        if (rate != 0) lastRate_ = rate;
        lastStreams_ = std::move(streams.present);
        lastPlaying_ = std::move(streams.playing);
    });
    if (!current) return; // a broken session's late news
    // Fired only after the block above has released mutex_, because fire locks it again and the
    // mutex is not recursive.
    if (deviceChanged) fire(graph::GraphEvent::defaultSinkChanged);
    if (routeChanged) fire(graph::GraphEvent::routeChanged);
    if (rateChanged) fire(graph::GraphEvent::rateChanged);
    if (streamStarted) fire(graph::GraphEvent::streamStarted);
}

} // namespace tolvo
