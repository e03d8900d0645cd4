#include "audio/pipewire/PipeWireBackend.h"

#include "audio/pipewire/PipeWireAudioEngine.h"
#include "audio/pipewire/PipeWireCaptureStream.h"
#include "audio/pipewire/PipeWireError.h"
#include "audio/pipewire/PipeWireFilter.h"
#include "audio/pipewire/PipeWireNullSink.h"
#include "audio/pipewire/PipeWireSession.h"
#include "audio/pipewire/PipeWireStreamRouter.h"
#include "runtime/SerialQueue.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tolvo {

namespace {

using namespace std::chrono_literals;

constexpr const char* kClientName = "TOLVO";
constexpr hal::ObjectID kOwnObjectBit = 0x80000000; // taps and aggregates; server objects never have it
constexpr auto kReconnectInterval = 250ms;
constexpr std::uint32_t kMinQuantum = 16;
constexpr std::uint32_t kMaxQuantum = 8192;
constexpr const char* kOutputStreamClass = "Stream/Output/Audio";

template <typename T>
std::vector<std::uint8_t> bytesOf(const T& value) {
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

bool isVariableSize(std::uint32_t selector) {
    return selector == hal::selector::deviceUID || selector == hal::selector::name ||
           selector == hal::selector::processObjectList;
}

// A server that will not serve us is a refusal ('nope'); one that is not there is not running.
hal::Status statusOfError(int error) {
    return error == EACCES || error == EPERM ? hal::status::illegalOperation : hal::status::unspecified;
}

// Which output streams a tap takes, kept current as streams and clients come and go. Runs on the
// session's loop thread, or elsewhere with the loop lock held.
struct TapRouting {
    PipeWireSession& session;
    PipeWireStreamRouter router;
    std::uint32_t sinkSerial;
    hal::TapDescription::Kind kind;
    std::set<int> processes;

    TapRouting(PipeWireSession& s, std::uint32_t serial, hal::TapDescription::Kind k, std::set<int> p)
        : session(s), router(s.registry()), sinkSerial(serial), kind(k), processes(std::move(p)) {}

    bool wanted(const PipeWireNode& node) const {
        if (node.mediaClass != kOutputStreamClass) return false;
        const int pid = session.processOfNode(node);
        // A stream whose process is not known yet waits for its client; ours never loop back.
        if (pid == 0 || pid == getpid()) return false;
        const bool listed = processes.count(pid) != 0;
        return kind == hal::TapDescription::Kind::globalExcludingProcesses ? !listed : listed;
    }

    void consider(const PipeWireNode& node) {
        const bool want = wanted(node);
        if (want && !router.routes(node.id)) router.route(node.id, sinkSerial);
        else if (!want && router.routes(node.id)) router.release(node.id);
    }

    void considerAll() {
        for (const PipeWireNode& node : session.registry().nodes()) consider(node);
    }

    void onChange(PipeWireObject object, PipeWireChange change, std::uint32_t id) {
        if (object == PipeWireObject::client) {
            considerAll();
        } else if (object == PipeWireObject::node) {
            if (change == PipeWireChange::removed) router.release(id);
            else if (auto node = session.registry().node(id)) consider(*node);
        }
    }
};

} // namespace

struct PipeWireBackend::State : std::enable_shared_from_this<State> {
    struct Tap {
        std::shared_ptr<PipeWireSession> session;
        std::unique_ptr<PipeWireNullSink> sink;
        std::shared_ptr<TapRouting> routing;
        hal::TapDescription description;
        std::uint32_t nodeId = 0;
        int listenerToken = 0;
    };
    struct Proc {
        hal::IOBlock block;
        std::unique_ptr<PipeWireFilter> filter;
        std::unique_ptr<PipeWireCaptureStream> capture;
        bool running() const { return filter || capture; }
    };
    struct Aggregate {
        std::shared_ptr<PipeWireSession> session;
        std::string name;
        std::string uid;
        std::optional<std::string> master; // node.name of the sink the aggregate plays on
        hal::ObjectID tap = hal::kObjectUnknown;
        std::uint32_t latencyFrames = 0;
        std::map<hal::IOProcID, Proc> procs;
    };
    struct Listener {
        hal::ObjectID object;
        hal::PropertyAddress address;
        std::weak_ptr<SerialQueue> queue;
        hal::PropertyListener listener;
        std::shared_ptr<std::atomic<bool>> alive;
    };

    // Lock order: operations -> a session's loop lock -> state. The loop threads take only state.

    // Creation, destruction, start and stop of objects, and the property reads of them.
    std::mutex operations;
    std::map<hal::ObjectID, Tap> taps;
    std::map<hal::ObjectID, Aggregate> aggregates;
    hal::ObjectID nextObject = kOwnObjectBit | 1;
    hal::IOProcID nextProc = 1;
    unsigned tapSerial = 0;

    // The current session and what the listeners were last told.
    mutable std::mutex state;
    std::shared_ptr<PipeWireSession> current;
    int connectError = ECONNREFUSED;
    std::vector<Listener> listeners;
    hal::ObjectID lastDefault = hal::kObjectUnknown;
    double lastRate = 0;

    // The thread that reconnects after the server went away.
    std::mutex supervisorMutex;
    std::condition_variable supervisorWake;
    bool stopping = false;
    bool lost = false;
    std::uint32_t generation = 0;
    std::thread supervisor;

    std::shared_ptr<PipeWireSession> session() const {
        std::lock_guard guard(state);
        return current;
    }

    hal::Status noServer() const {
        std::lock_guard guard(state);
        return statusOfError(connectError) == hal::status::illegalOperation ? hal::status::illegalOperation
                                                                             : hal::status::notRunning;
    }

    // ---- listeners ----

    void fire(std::uint32_t selector) {
        std::vector<Listener> targets;
        {
            std::lock_guard guard(state);
            for (const Listener& entry : listeners) {
                if (entry.address.selector == selector) targets.push_back(entry);
            }
        }
        for (const Listener& entry : targets) {
            const std::shared_ptr<SerialQueue> queue = entry.queue.lock();
            if (!queue) continue;
            queue->async([listener = entry.listener, alive = entry.alive, address = entry.address] {
                if (alive->load()) (*listener)(std::span<const hal::PropertyAddress>(&address, 1));
            });
        }
    }

    // Tells the listeners when the default device or the graph rate changed; `session` is where
    // the news came from (null: the connection is gone).
    void refresh(const PipeWireSession* session) {
        hal::ObjectID device = hal::kObjectUnknown;
        double rate = 0;
        if (session) {
            if (const std::optional<PipeWireNode> sink = session->defaultSink()) device = session->objectID(sink->id);
            rate = session->graphRate();
        }
        bool deviceChanged = false;
        bool rateChanged = false;
        {
            std::lock_guard guard(state);
            if (current.get() != session) return; // a broken session's late news
            deviceChanged = device != lastDefault;
            rateChanged = rate != 0 && rate != lastRate;
            lastDefault = device;
            if (rate != 0) lastRate = rate;
        }
        if (deviceChanged) fire(hal::selector::defaultOutputDevice);
        if (rateChanged) fire(hal::selector::nominalSampleRate);
    }

    // ---- the connection ----

    bool connect() {
        std::uint32_t number;
        {
            std::lock_guard guard(supervisorMutex);
            generation = generation % PipeWireSession::kMaxGeneration + 1;
            number = generation;
        }
        std::shared_ptr<PipeWireSession> session;
        try {
            session = std::make_shared<PipeWireSession>(kClientName, number);
        } catch (const PipeWireError& error) {
            std::lock_guard guard(state);
            connectError = error.error();
            return false;
        }
        const std::weak_ptr<State> weak = weak_from_this();
        session->connection().setLostHandler([weak] {
            if (auto self = weak.lock()) self->onLost();
        });
        const PipeWireSession* raw = session.get();
        session->registry().addListener([weak, raw](PipeWireObject object, PipeWireChange, std::uint32_t) {
            if (object == PipeWireObject::port || object == PipeWireObject::link) return;
            if (auto self = weak.lock()) self->refresh(raw);
        });
        {
            std::lock_guard guard(state);
            current = session;
            connectError = 0;
        }
        if (!session->connection().alive()) onLost();
        refresh(raw);
        return true;
    }

    void onLost() {
        {
            std::lock_guard guard(supervisorMutex);
            lost = true;
        }
        supervisorWake.notify_all();
    }

    void dropSession() {
        std::shared_ptr<PipeWireSession> gone;
        {
            std::lock_guard guard(state);
            gone = std::move(current);
            current.reset();
            connectError = ECONNREFUSED;
        }
        refresh(nullptr);
        // The objects made on it keep it until their owners destroy them.
    }

    void supervise() {
        std::unique_lock lock(supervisorMutex);
        while (!stopping) {
            if (lost) {
                lost = false;
                lock.unlock();
                dropSession();
                lock.lock();
                continue;
            }
            if (!session()) {
                lock.unlock();
                const bool up = connect();
                lock.lock();
                if (!up) supervisorWake.wait_for(lock, kReconnectInterval, [&] { return stopping; });
                continue;
            }
            supervisorWake.wait(lock, [&] { return stopping || lost; });
        }
    }

    // ---- objects ----

    void stopProc(Proc& proc) {
        proc.filter.reset(); // each returns once the data thread left the callback
        proc.capture.reset();
    }

    void tearDown(Tap& tap) {
        {
            PipeWireConnection::Lock lock(tap.session->connection());
            tap.session->registry().removeListener(tap.listenerToken);
            tap.routing->router.releaseAll(); // streams go back before their sink goes
        }
        tap.sink.reset();
        tap.routing.reset();
    }

    std::optional<std::uint32_t> clientOfProcessObject(const PipeWireSession& session, hal::ObjectID object) const {
        const std::optional<std::uint32_t> id = session.globalID(object);
        if (!id || !session.registry().client(*id)) return std::nullopt;
        return id;
    }

    // Process id -> the lowest client id of that process: the process's object.
    static std::map<int, std::uint32_t> processes(const PipeWireSession& session) {
        std::map<int, std::uint32_t> result;
        for (const PipeWireClient& client : session.registry().clients()) {
            const int pid = PipeWireSession::processOf(client);
            if (pid == 0) continue;
            auto [it, added] = result.try_emplace(pid, client.id);
            if (!added) it->second = std::min(it->second, client.id);
        }
        return result;
    }

    hal::Status readSystem(const PipeWireSession& session, std::uint32_t selector, std::uint32_t qualifierSize,
                           const void* qualifier, std::vector<std::uint8_t>& value) const {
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

    hal::Status readServerObject(const PipeWireSession& session, hal::ObjectID object, std::uint32_t selector,
                                 std::vector<std::uint8_t>& value) const {
        const std::optional<std::uint32_t> id = session.globalID(object);
        if (!id) return hal::status::badObject;
        if (const std::optional<PipeWireNode> node = session.registry().node(*id)) {
            if (node->mediaClass != "Audio/Sink") return hal::status::badObject;
            switch (selector) {
            case hal::selector::nominalSampleRate: value = bytesOf(session.graphRate()); return hal::status::ok;
            case hal::selector::deviceUID: value = bytesOf(node->name); return hal::status::ok;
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
                std::uint32_t playing = 0;
                for (const PipeWireNode& node : session.registry().nodes()) {
                    if (node.mediaClass == kOutputStreamClass && node.running && pid != 0 &&
                        session.processOfNode(node) == pid) {
                        playing = 1;
                        break;
                    }
                }
                value = bytesOf(playing);
                return hal::status::ok;
            }
            default: return hal::status::unknownProperty;
            }
        }
        return hal::status::badObject;
    }

    // With `operations` held.
    hal::Status readOwnObject(hal::ObjectID object, std::uint32_t selector, std::vector<std::uint8_t>& value) const {
        if (const auto it = taps.find(object); it != taps.end()) {
            if (selector != hal::selector::tapFormat) return hal::status::unknownProperty;
            hal::StreamFormat format;
            format.sampleRate = it->second.session->graphRate();
            format.formatFlags = 1 | 8; // float, packed
            format.channelsPerFrame = 2;
            format.bytesPerFrame = format.bytesPerPacket = 8;
            format.framesPerPacket = 1;
            format.bitsPerChannel = 32;
            value = bytesOf(format);
            return hal::status::ok;
        }
        if (const auto it = aggregates.find(object); it != aggregates.end()) {
            const Aggregate& aggregate = it->second;
            switch (selector) {
            case hal::selector::deviceUID: value = bytesOf(aggregate.uid); return hal::status::ok;
            case hal::selector::name: value = bytesOf(aggregate.name); return hal::status::ok;
            case hal::selector::nominalSampleRate: value = bytesOf(aggregate.session->graphRate()); return hal::status::ok;
            case hal::selector::bufferFrameSize:
                if (aggregate.latencyFrames == 0) return hal::status::unknownProperty;
                value = bytesOf(aggregate.latencyFrames);
                return hal::status::ok;
            default: return hal::status::unknownProperty;
            }
        }
        return hal::status::badObject;
    }

    hal::Status read(hal::ObjectID object, std::uint32_t selector, std::uint32_t qualifierSize, const void* qualifier,
                     std::vector<std::uint8_t>& value) {
        if (object & kOwnObjectBit) {
            std::lock_guard guard(operations);
            return readOwnObject(object, selector, value);
        }
        const std::shared_ptr<PipeWireSession> s = session();
        if (!s) return noServer();
        if (object == hal::kSystemObject) return readSystem(*s, selector, qualifierSize, qualifier, value);
        return readServerObject(*s, object, selector, value);
    }

    hal::Status startProc(Aggregate& aggregate, Proc& proc) {
        const auto tap = taps.find(aggregate.tap);
        if (tap == taps.end() || tap->second.session != aggregate.session) return hal::status::badObject;
        PipeWireSession& session = *aggregate.session;
        if (!session.connection().alive()) return hal::status::notRunning;
        try {
            if (aggregate.master) {
                const std::optional<PipeWireNode> sink = session.userSink(*aggregate.master);
                if (!sink) return hal::status::badDevice;
                PipeWireFilter::Options options;
                options.nodeName = "tolvo-output";
                options.description = aggregate.name;
                options.sourceNode = tap->second.nodeId;
                options.sourceIsMonitor = true;
                options.sinkNode = sink->id;
                options.latencyFrames = aggregate.latencyFrames;
                // Real-time data thread: the graph's planar buffers, interleaved by the filter into
                // its own preallocated blocks, as one-buffer lists.
                proc.filter = std::make_unique<PipeWireFilter>(
                    session.connection(), session.registry(), options,
                    [block = proc.block](const float* input, float* output, uint32_t frames, uint64_t position) {
                        std::array<hal::AudioBuffer, 1> in{hal::AudioBuffer{2, frames * 8, const_cast<float*>(input)}};
                        std::array<hal::AudioBuffer, 1> out{hal::AudioBuffer{2, frames * 8, output}};
                        const hal::BufferList inList{1, in.data()};
                        hal::BufferList outList{1, out.data()};
                        const hal::TimeStamp time{static_cast<double>(position), 0};
                        block(time, inList, time, outList, time);
                    });
            } else {
                proc.capture = std::make_unique<PipeWireCaptureStream>(
                    session.connection(), aggregate.name, tap->second.sink->nodeName(),
                    static_cast<uint32_t>(session.graphRate()),
                    [block = proc.block](const float* interleaved, uint32_t frames) {
                        std::array<hal::AudioBuffer, 1> in{
                            hal::AudioBuffer{2, frames * 8, const_cast<float*>(interleaved)}};
                        const hal::BufferList inList{1, in.data()};
                        hal::BufferList outList{0, nullptr};
                        const hal::TimeStamp time{};
                        block(time, inList, time, outList, time);
                    });
            }
        } catch (const PipeWireError& error) {
            return statusOfError(error.error());
        }
        return hal::status::ok;
    }
};

// ---- construction ----

PipeWireBackend::PipeWireBackend() : state_(std::make_shared<State>()) {
    state_->connect();
    state_->supervisor = std::thread([state = state_.get()] { state->supervise(); });
}

PipeWireBackend::~PipeWireBackend() {
    {
        std::lock_guard guard(state_->supervisorMutex);
        state_->stopping = true;
    }
    state_->supervisorWake.notify_all();
    state_->supervisor.join();

    std::map<hal::ObjectID, State::Aggregate> aggregates;
    std::map<hal::ObjectID, State::Tap> taps;
    {
        std::lock_guard guard(state_->operations);
        aggregates.swap(state_->aggregates);
        taps.swap(state_->taps);
        for (auto& [id, aggregate] : aggregates) {
            for (auto& [procId, proc] : aggregate.procs) state_->stopProc(proc);
        }
        for (auto& [id, tap] : taps) state_->tearDown(tap);
    }
    std::shared_ptr<PipeWireSession> last;
    {
        std::lock_guard guard(state_->state);
        last = std::move(state_->current);
        state_->current.reset();
        state_->listeners.clear();
    }
    // Outside the state lock: the session's loop thread may be waiting for it, and ending the
    // session waits for that thread.
    last.reset();
}

std::shared_ptr<hal::Backend> PipeWireBackend::create() { return std::make_shared<PipeWireBackend>(); }

bool PipeWireBackend::connected() const {
    const std::shared_ptr<PipeWireSession> session = state_->session();
    return session && session->connection().alive();
}

// ---- taps ----

hal::Status PipeWireBackend::createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap) {
    // Taps work by moving streams away from the hardware; a tap that leaves them audible is not on offer.
    if (description.muteBehavior == hal::TapDescription::MuteBehavior::unmuted) return hal::status::unsupported;
    const std::shared_ptr<PipeWireSession> session = state_->session();
    if (!session) return state_->noServer();

    std::lock_guard guard(state_->operations);
    std::set<int> processes;
    for (const hal::ObjectID object : description.processes) {
        if (const auto client = state_->clientOfProcessObject(*session, object)) {
            if (const int pid = PipeWireSession::processOf(*session->registry().client(*client))) processes.insert(pid);
        }
    }

    State::Tap tap;
    tap.session = session;
    tap.description = description;
    const std::string nodeName =
        "tolvo-system-tap-" + std::to_string(getpid()) + "-" + std::to_string(++state_->tapSerial);
    try {
        tap.sink = std::make_unique<PipeWireNullSink>(session->connection(), nodeName,
                                                      description.name.empty() ? "TOLVO System Tap" : description.name);
    } catch (const PipeWireError& error) {
        return statusOfError(error.error());
    }
    tap.nodeId = tap.sink->waitForNodeId();
    if (tap.nodeId == 0) return tap.sink->error() != 0 ? statusOfError(tap.sink->error()) : hal::status::unspecified;
    PipeWireRegistry& registry = session->registry();
    if (!registry.waitUntil([&] { return registry.node(tap.nodeId).has_value() && registry.node(tap.nodeId)->serial != 0; },
                            2s)) {
        return hal::status::unspecified;
    }

    tap.routing = std::make_shared<TapRouting>(*session, registry.node(tap.nodeId)->serial, description.kind,
                                               std::move(processes));
    {
        PipeWireConnection::Lock lock(session->connection());
        tap.routing->considerAll();
        tap.listenerToken = registry.addListener(
            [routing = tap.routing](PipeWireObject object, PipeWireChange change, std::uint32_t id) {
                routing->onChange(object, change, id);
            });
    }
    outTap = state_->nextObject++;
    state_->taps.emplace(outTap, std::move(tap));
    return hal::status::ok;
}

hal::Status PipeWireBackend::destroyProcessTap(hal::ObjectID tap) {
    std::lock_guard guard(state_->operations);
    const auto it = state_->taps.find(tap);
    if (it == state_->taps.end()) return hal::status::badObject;
    state_->tearDown(it->second);
    state_->taps.erase(it);
    return hal::status::ok;
}

// ---- aggregates ----

hal::Status PipeWireBackend::createAggregateDevice(const hal::Dictionary& description, hal::ObjectID& outDevice) {
    namespace key = hal::aggregate_key;
    const std::string* name = description.text(key::name);
    const std::string* uid = description.text(key::uid);
    if (!name || !uid || uid->empty()) return hal::status::unspecified;
    const std::shared_ptr<PipeWireSession> session = state_->session();
    if (!session) return state_->noServer();

    std::lock_guard guard(state_->operations);
    for (const auto& [id, aggregate] : state_->aggregates) {
        if (aggregate.uid == *uid) return hal::status::illegalOperation;
    }
    State::Aggregate aggregate;
    aggregate.session = session;
    aggregate.name = *name;
    aggregate.uid = *uid;

    std::vector<std::string> subDevices;
    if (const hal::DictionaryArray* list = description.array(key::subDeviceList)) {
        for (const hal::Dictionary& entry : *list) {
            const std::string* subUID = entry.text(key::subDeviceUID);
            if (!subUID) return hal::status::unknownProperty;
            if (!session->userSink(*subUID)) return hal::status::badDevice;
            subDevices.push_back(*subUID);
        }
    }
    if (const std::string* master = description.text(key::masterSubDevice)) {
        if (std::find(subDevices.begin(), subDevices.end(), *master) == subDevices.end()) return hal::status::badDevice;
        aggregate.master = *master;
    } else if (!subDevices.empty()) {
        aggregate.master = subDevices.front();
    }

    const hal::DictionaryArray* tapList = description.array(key::tapList);
    if (!tapList || tapList->size() != 1) return hal::status::unsupported; // exactly one tap feeds the path
    const std::string* tapUID = tapList->front().text(key::subTapUID);
    if (!tapUID) return hal::status::unknownProperty;
    for (const auto& [id, tap] : state_->taps) {
        if (tap.description.uuid.toString() == *tapUID && tap.session == session) aggregate.tap = id;
    }
    if (aggregate.tap == hal::kObjectUnknown) return hal::status::badObject;

    outDevice = state_->nextObject++;
    state_->aggregates.emplace(outDevice, std::move(aggregate));
    return hal::status::ok;
}

hal::Status PipeWireBackend::destroyAggregateDevice(hal::ObjectID device) {
    std::lock_guard guard(state_->operations);
    const auto it = state_->aggregates.find(device);
    if (it == state_->aggregates.end()) return hal::status::badObject;
    for (auto& [id, proc] : it->second.procs) state_->stopProc(proc);
    state_->aggregates.erase(it);
    return hal::status::ok;
}

// ---- IO callbacks ----

hal::Status PipeWireBackend::createIOProcID(hal::ObjectID device, hal::IOBlock block, hal::IOProcID& outProc) {
    if (!block) return hal::status::unspecified;
    std::lock_guard guard(state_->operations);
    const auto it = state_->aggregates.find(device);
    if (it == state_->aggregates.end()) return hal::status::badDevice;
    outProc = state_->nextProc++;
    it->second.procs[outProc].block = std::move(block);
    return hal::status::ok;
}

hal::Status PipeWireBackend::deviceStart(hal::ObjectID device, hal::IOProcID proc) {
    std::lock_guard guard(state_->operations);
    const auto it = state_->aggregates.find(device);
    if (it == state_->aggregates.end()) return hal::status::badDevice;
    const auto found = it->second.procs.find(proc);
    if (found == it->second.procs.end()) return hal::status::badObject;
    if (found->second.running()) return hal::status::ok;
    return state_->startProc(it->second, found->second);
}

hal::Status PipeWireBackend::deviceStop(hal::ObjectID device, hal::IOProcID proc) {
    std::lock_guard guard(state_->operations);
    const auto it = state_->aggregates.find(device);
    if (it == state_->aggregates.end()) return hal::status::badDevice;
    const auto found = it->second.procs.find(proc);
    if (found == it->second.procs.end()) return hal::status::badObject;
    state_->stopProc(found->second);
    return hal::status::ok;
}

hal::Status PipeWireBackend::destroyIOProcID(hal::ObjectID device, hal::IOProcID proc) {
    std::lock_guard guard(state_->operations);
    const auto it = state_->aggregates.find(device);
    if (it == state_->aggregates.end()) return hal::status::badDevice;
    const auto found = it->second.procs.find(proc);
    if (found == it->second.procs.end()) return hal::status::badObject;
    state_->stopProc(found->second);
    it->second.procs.erase(found);
    return hal::status::ok;
}

// ---- properties ----

hal::Status PipeWireBackend::getPropertyDataSize(hal::ObjectID object, const hal::PropertyAddress& address,
                                                 std::uint32_t qualifierSize, const void* qualifier,
                                                 std::uint32_t& outSize) {
    std::vector<std::uint8_t> value;
    const hal::Status status = state_->read(object, address.selector, qualifierSize, qualifier, value);
    if (status == hal::status::ok) outSize = static_cast<std::uint32_t>(value.size());
    return status;
}

hal::Status PipeWireBackend::getPropertyData(hal::ObjectID object, const hal::PropertyAddress& address,
                                             std::uint32_t qualifierSize, const void* qualifier,
                                             std::uint32_t& ioDataSize, void* outData) {
    std::vector<std::uint8_t> value;
    const hal::Status status = state_->read(object, address.selector, qualifierSize, qualifier, value);
    if (status != hal::status::ok) return status;
    if (!isVariableSize(address.selector) && ioDataSize < value.size()) return hal::status::badPropertySize;
    const std::size_t count = std::min<std::size_t>(ioDataSize, value.size());
    if (count > 0) std::memcpy(outData, value.data(), count);
    ioDataSize = static_cast<std::uint32_t>(count);
    return hal::status::ok;
}

hal::Status PipeWireBackend::setPropertyData(hal::ObjectID object, const hal::PropertyAddress& address, std::uint32_t,
                                             const void*, std::uint32_t dataSize, const void* data) {
    std::lock_guard guard(state_->operations);
    if (address.selector == hal::selector::bufferFrameSize) {
        const auto it = state_->aggregates.find(object);
        if (it == state_->aggregates.end()) return hal::status::badObject;
        if (dataSize != sizeof(std::uint32_t)) return hal::status::badPropertySize;
        std::uint32_t frames = 0;
        std::memcpy(&frames, data, sizeof frames);
        if (frames < kMinQuantum || frames > kMaxQuantum) return hal::status::illegalOperation;
        // Asked of the graph when the callback's node is made.
        it->second.latencyFrames = frames;
        return hal::status::ok;
    }
    if (address.selector == hal::selector::tapDescription) {
        const auto it = state_->taps.find(object);
        if (it == state_->taps.end()) return hal::status::badObject;
        if (dataSize != sizeof(const hal::TapDescription*)) return hal::status::badPropertySize;
        const hal::TapDescription* description = nullptr;
        std::memcpy(&description, data, sizeof description);
        if (!description) return hal::status::illegalOperation;
        State::Tap& tap = it->second;
        if (!tap.session->connection().alive()) return hal::status::notRunning;
        std::set<int> processes;
        for (const hal::ObjectID process : description->processes) {
            if (const auto client = state_->clientOfProcessObject(*tap.session, process)) {
                if (const int pid = PipeWireSession::processOf(*tap.session->registry().client(*client))) {
                    processes.insert(pid);
                }
            }
        }
        tap.description = *description;
        PipeWireConnection::Lock lock(tap.session->connection());
        tap.routing->kind = description->kind;
        tap.routing->processes = std::move(processes);
        tap.routing->considerAll();
        return hal::status::ok;
    }
    return hal::status::unsupported;
}

// ---- listeners ----

hal::Status PipeWireBackend::addPropertyListener(hal::ObjectID object, const hal::PropertyAddress& address,
                                                 const std::shared_ptr<SerialQueue>& queue,
                                                 hal::PropertyListener listener) {
    if (!queue || !listener) return hal::status::illegalOperation;
    std::lock_guard guard(state_->state);
    state_->listeners.push_back(
        State::Listener{object, address, queue, std::move(listener), std::make_shared<std::atomic<bool>>(true)});
    return hal::status::ok;
}

hal::Status PipeWireBackend::removePropertyListener(hal::ObjectID object, const hal::PropertyAddress& address,
                                                    const std::shared_ptr<SerialQueue>& queue,
                                                    const hal::PropertyListener& listener) {
    std::lock_guard guard(state_->state);
    auto& listeners = state_->listeners;
    const auto it = std::find_if(listeners.begin(), listeners.end(), [&](const State::Listener& entry) {
        return entry.object == object && entry.address == address && entry.listener == listener &&
               entry.queue.lock() == queue;
    });
    if (it == listeners.end()) return hal::status::illegalOperation;
    it->alive->store(false);
    listeners.erase(it);
    return hal::status::ok;
}

// ---- engine and applications ----

std::unique_ptr<hal::AudioEngine> PipeWireBackend::makeEngine() {
    return std::make_unique<PipeWireAudioEngine>([weak = std::weak_ptr<State>(state_)] {
        const std::shared_ptr<State> state = weak.lock();
        return state ? state->session() : nullptr;
    });
}

std::vector<hal::RunningApplication> PipeWireBackend::runningApplications() {
    std::vector<hal::RunningApplication> applications;
    const std::shared_ptr<PipeWireSession> session = state_->session();
    if (!session) return applications;
    for (const PipeWireClient& client : session->registry().clients()) {
        const pid_t pid = PipeWireSession::processOf(client);
        if (pid == 0) continue;
        if (!client.applicationId.empty()) applications.push_back({client.applicationId, pid});
        if (!client.processBinary.empty() && client.processBinary != client.applicationId) {
            applications.push_back({client.processBinary, pid});
        }
    }
    return applications;
}

} // namespace tolvo
