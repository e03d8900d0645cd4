#include "audio/pipewire/PipeWireServerProperties.h"

#include "audio/hal/PropertyBytes.h"
#include "audio/pipewire/PipeWireSession.h"
#include "audio/pipewire/PipeWireSessionSupervisor.h"
#include "runtime/SerialQueue.h"

#include <unistd.h>

#include <pipewire/keys.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>

namespace tolvo {

namespace {

using hal::bytesOf;

// Process id -> the lowest client id of that process: the process's object.
std::map<int, std::uint32_t> processes(const PipeWireSession& session) {
    std::map<int, std::uint32_t> result;
    for (const PipeWireClient& client : session.registry().clients()) {
        const int pid = PipeWireSession::processOf(client);
        if (pid == 0) continue;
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
    std::set<std::uint32_t> ownClients;
    const int own = getpid();
    for (const PipeWireClient& client : session.registry().clients()) {
        if (PipeWireSession::processOf(client) == own) ownClients.insert(client.id);
    }
    OthersStreams streams;
    session.registry().anyNode([&](const PipeWireNode& node) {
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
    return !std::includes(before.begin(), before.end(), now.begin(), now.end());
}

} // namespace

// ---- reading ----

hal::Status PipeWireServerProperties::read(const PipeWireSession& session, hal::ObjectID object,
                                           std::uint32_t selector, std::uint32_t qualifierSize,
                                           const void* qualifier, std::vector<std::uint8_t>& value) const {
    if (object == hal::kSystemObject) return readSystem(session, selector, qualifierSize, qualifier, value);
    return readServerObject(session, object, selector, value);
}

hal::Status PipeWireServerProperties::readSystem(const PipeWireSession& session, std::uint32_t selector,
                                                 std::uint32_t qualifierSize, const void* qualifier,
                                                 std::vector<std::uint8_t>& value) const {
    switch (selector) {
    case hal::selector::defaultOutputDevice: {
        const std::optional<PipeWireNode> sink = session.defaultSink();
        value = bytesOf(sink ? session.objectID(sink->id) : hal::kObjectUnknown);
        return hal::status::ok;
    }
    case hal::selector::processObjectList: {
        std::vector<hal::ObjectID> ids;
        for (const auto& [pid, client] : processes(session)) ids.push_back(session.objectID(client));
        value.resize(ids.size() * sizeof(hal::ObjectID));
        if (!ids.empty()) std::memcpy(value.data(), ids.data(), value.size());
        return hal::status::ok;
    }
    case hal::selector::outputApplications: {
        std::set<std::string> names;
        for (const PipeWireNode& node : session.registry().nodes()) {
            if (node.mediaClass != PipeWireSession::kOutputStreamClass) continue;
            const int pid = session.processOfNode(node);
            if (pid == 0 || pid == getpid()) continue;
            if (std::string name = session.applicationOfNode(node); !name.empty()) names.insert(std::move(name));
        }
        std::string text;
        for (const std::string& name : names) text += name + '\0';
        value = bytesOf(text);
        return hal::status::ok;
    }
    case hal::selector::translatePIDToProcessObject: {
        if (qualifierSize != sizeof(pid_t) || !qualifier) return hal::status::badPropertySize;
        pid_t pid = 0;
        std::memcpy(&pid, qualifier, sizeof pid);
        const auto all = processes(session);
        const auto it = all.find(pid);
        value = bytesOf(it == all.end() ? hal::kObjectUnknown : session.objectID(it->second));
        return hal::status::ok;
    }
    default: return hal::status::unknownProperty;
    }
}

std::string PipeWireServerProperties::activeRoute(const PipeWireSession& session, const PipeWireNode& sink) {
    const auto device = sink.properties.find(PW_KEY_DEVICE_ID);
    const auto profileDevice = sink.properties.find("card.profile.device");
    if (device == sink.properties.end() || profileDevice == sink.properties.end()) return {};
    std::uint32_t deviceId = 0;
    int index = 0;
    const std::string& d = device->second;
    const std::string& p = profileDevice->second;
    if (std::from_chars(d.data(), d.data() + d.size(), deviceId).ec != std::errc{} ||
        std::from_chars(p.data(), p.data() + p.size(), index).ec != std::errc{}) {
        return {};
    }
    return session.registry().activeOutputRoute(deviceId, index);
}

hal::Status PipeWireServerProperties::readServerObject(const PipeWireSession& session, hal::ObjectID object,
                                                       std::uint32_t selector,
                                                       std::vector<std::uint8_t>& value) const {
    const std::optional<std::uint32_t> id = session.globalID(object);
    if (!id) return hal::status::badObject;
    if (const std::optional<PipeWireNode> node = session.registry().node(*id)) {
        if (node->mediaClass != "Audio/Sink") return hal::status::badObject;
        switch (selector) {
        case hal::selector::nominalSampleRate: value = bytesOf(session.graphRate()); return hal::status::ok;
        case hal::selector::deviceUID: value = bytesOf(node->name); return hal::status::ok;
        case hal::selector::deviceActiveRoute: value = bytesOf(activeRoute(session, *node)); return hal::status::ok;
        case hal::selector::name: {
            std::string name = node->description;
            if (name.empty()) {
                const auto nick = node->properties.find("node.nick");
                name = nick != node->properties.end() ? nick->second : node->name;
            }
            value = bytesOf(name);
            return hal::status::ok;
        }
        default: return hal::status::unknownProperty;
        }
    }
    if (const std::optional<PipeWireClient> client = session.registry().client(*id)) {
        const int pid = PipeWireSession::processOf(*client);
        switch (selector) {
        case hal::selector::processPID: value = bytesOf(static_cast<pid_t>(pid)); return hal::status::ok;
        case hal::selector::processIsRunningOutput: {
            // The process's clients first, then one pass over the nodes, copying none of them.
            std::set<std::uint32_t> clientsOfProcess;
            if (pid != 0) {
                for (const PipeWireClient& each : session.registry().clients()) {
                    if (PipeWireSession::processOf(each) == pid) clientsOfProcess.insert(each.id);
                }
            }
            const bool playing = !clientsOfProcess.empty() && session.registry().anyNode([&](const PipeWireNode& node) {
                return node.running && node.mediaClass == PipeWireSession::kOutputStreamClass &&
                       clientsOfProcess.contains(node.clientId);
            });
            value = bytesOf(std::uint32_t{playing});
            return hal::status::ok;
        }
        default: return hal::status::unknownProperty;
        }
    }
    return hal::status::badObject;
}

std::vector<hal::RunningApplication> PipeWireServerProperties::runningApplications(const PipeWireSession& session) {
    std::vector<hal::RunningApplication> applications;
    for (const PipeWireClient& client : session.registry().clients()) {
        const pid_t pid = PipeWireSession::processOf(client);
        if (pid == 0) continue;
        if (!client.applicationId.empty()) applications.push_back({client.applicationId, pid});
        if (!client.processBinary.empty() && client.processBinary != client.applicationId) {
            applications.push_back({client.processBinary, pid});
        }
    }
    return applications;
}

// ---- listeners ----

hal::Status PipeWireServerProperties::addListener(hal::ObjectID object, const hal::PropertyAddress& address,
                                                  const std::shared_ptr<SerialQueue>& queue,
                                                  hal::PropertyListener listener) {
    if (!queue || !listener) return hal::status::invalidArgument;
    std::lock_guard guard(mutex_);
    listeners_.push_back(
        Listener{object, address, queue, std::move(listener), std::make_shared<std::atomic<bool>>(true)});
    return hal::status::ok;
}

hal::Status PipeWireServerProperties::removeListener(hal::ObjectID object, const hal::PropertyAddress& address,
                                                     const std::shared_ptr<SerialQueue>& queue,
                                                     const hal::PropertyListener& listener) {
    std::optional<Listener> removed; // released outside the lock, on the caller's thread
    std::lock_guard guard(mutex_);
    const auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& entry) {
        return entry.object == object && entry.address == address && entry.listener == listener &&
               entry.queue == queue;
    });
    if (it == listeners_.end()) return hal::status::invalidArgument;
    it->alive->store(false);
    removed = std::move(*it);
    listeners_.erase(it);
    return hal::status::ok;
}

void PipeWireServerProperties::clearListeners() {
    std::vector<Listener> removed;
    std::lock_guard guard(mutex_);
    for (Listener& entry : listeners_) entry.alive->store(false);
    removed.swap(listeners_);
}

// On a loop thread. The queues are held by their entries, and posted to under the lock, so a queue
// never has its last reference here: it would end on this thread, waiting for its worker.
void PipeWireServerProperties::fire(std::uint32_t selector) {
    std::lock_guard guard(mutex_);
    for (const Listener& entry : listeners_) {
        if (entry.address.selector != selector) continue;
        entry.queue->async([listener = entry.listener, alive = entry.alive, address = entry.address] {
            if (alive->load()) (*listener)(std::span<const hal::PropertyAddress>(&address, 1));
        });
    }
}

void PipeWireServerProperties::refresh(const PipeWireSessionSupervisor& supervisor, const PipeWireSession* session) {
    hal::ObjectID device = hal::kObjectUnknown;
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
    const bool current = supervisor.whileCurrent(session, [&] {
        std::lock_guard guard(mutex_);
        deviceChanged = device != lastDefault_;
        routeChanged = !deviceChanged && route != lastRoute_;
        rateChanged = rate != 0 && rate != lastRate_;
        streamStarted = gained(lastStreams_, streams.present) || gained(lastPlaying_, streams.playing);
        lastDefault_ = device;
        lastRoute_ = route;
        if (rate != 0) lastRate_ = rate;
        lastStreams_ = std::move(streams.present);
        lastPlaying_ = std::move(streams.playing);
    });
    if (!current) return; // a broken session's late news
    if (deviceChanged) fire(hal::selector::defaultOutputDevice);
    if (routeChanged) fire(hal::selector::deviceActiveRoute);
    if (rateChanged) fire(hal::selector::nominalSampleRate);
    if (streamStarted) fire(hal::selector::outputStreamStarted);
}

} // namespace tolvo
