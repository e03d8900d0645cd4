#include "audio/pipewire/PipeWireOwnObjects.h"

#include "audio/hal/PropertyBytes.h"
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
#include <utility>

namespace tolvo {

namespace {

using namespace std::chrono_literals;
using hal::bytesOf;

constexpr hal::ObjectID kOwnObjectBit = 0x80000000; // taps and aggregates; server objects never have it
constexpr std::uint32_t kMinQuantum = 16;
constexpr std::uint32_t kMaxQuantum = 8192;
// How long a stream handed back may take to reach the default device before its target is cleared.
constexpr auto kHandBackWait = 500ms;
// How long the sink an aggregate moves to may take to run its new links before the old ones go.
constexpr auto kMoveWait = 500ms;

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

// An output stream of an application other than us.
bool othersStream(const PipeWireSession& session, const PipeWireNode& node) {
    if (node.mediaClass != PipeWireSession::kOutputStreamClass) return false;
    const int pid = session.processOfNode(node);
    return pid != 0 && pid != getpid();
}

} // namespace

PipeWireOwnObjects::PipeWireOwnObjects(const PipeWireSessionSupervisor& sessions)
    : sessions_(sessions), nextObject_(kOwnObjectBit | 1) {}

PipeWireOwnObjects::~PipeWireOwnObjects() = default;

bool PipeWireOwnObjects::owns(hal::ObjectID object) noexcept { return (object & kOwnObjectBit) != 0; }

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
                                                  const hal::TapDescription& description) const {
    std::set<int> processes;
    for (const hal::ObjectID object : description.processes) {
        if (const auto client = clientOfProcessObject(session, object)) {
            if (const int pid = PipeWireSession::processOf(*session.registry().client(*client))) processes.insert(pid);
        }
    }
    return processes;
}

std::optional<std::uint32_t> PipeWireOwnObjects::clientOfProcessObject(const PipeWireSession& session,
                                                                       hal::ObjectID object) const {
    const std::optional<std::uint32_t> id = session.globalID(object);
    if (!id || !session.registry().client(*id)) return std::nullopt;
    return id;
}

void PipeWireOwnObjects::destroyAll() {
    std::map<hal::ObjectID, Aggregate> aggregates;
    std::map<hal::ObjectID, Tap> taps;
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
    for (auto& [id, aggregate] : aggregates) {
        for (auto& [procId, proc] : aggregate.procs) stopProc(proc);
    }
    for (auto& [id, tap] : taps) tearDown(tap);
}

// ---- taps ----

hal::Status PipeWireOwnObjects::createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap) {
    // Taps work by moving streams away from the hardware; a tap that leaves them audible is not on offer.
    if (description.muteBehavior == hal::TapDescription::MuteBehavior::unmuted) return hal::status::unsupported;
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return sessions_.noServer();

    // The tap routes those streams now; what routed them goes after the lock.
    std::shared_ptr<PipeWireSession> handedBackSession;
    std::map<std::uint32_t, std::unique_ptr<PipeWirePortLinker>> handedBack;
    std::lock_guard guard(operations_);
    handedBackSession = std::move(handedBackSession_);
    handedBack.swap(handedBack_);
    std::set<int> processes = listedProcesses(*session, description);

    Tap tap;
    tap.session = session;
    tap.description = description;
    const std::string nodeName = "tolvo-system-tap-" + std::to_string(getpid()) + "-" + std::to_string(++tapSerial_);
    try {
        tap.sink = std::make_unique<PipeWireNullSink>(session->connection(), nodeName,
                                                      description.name.empty() ? "TOLVO System Tap" : description.name);
    } catch (const PipeWireError& error) {
        return PipeWireSession::statusOfError(error.error());
    }
    tap.nodeId = tap.sink->waitForNodeId();
    if (tap.nodeId == 0) {
        return tap.sink->error() != 0 ? PipeWireSession::statusOfError(tap.sink->error()) : hal::status::unspecified;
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
    if (!registry.waitUntil(ready, 2s)) return hal::status::unspecified;

    tap.routing = std::make_shared<PipeWireTapRouting>(
        *session, registry.node(tap.nodeId)->serial, tap.nodeId, description.kind, std::move(processes),
        std::set<std::string>(description.applications.begin(), description.applications.end()));
    {
        PipeWireConnection::Lock lock(session->connection());
        tap.routing->considerAll();
        tap.listenerToken = registry.addListener(
            [routing = tap.routing](PipeWireObject object, PipeWireChange change, std::uint32_t id) {
                routing->onChange(object, change, id);
            });
    }
    outTap = nextObject_++;
    taps_.emplace(outTap, std::move(tap));
    return hal::status::ok;
}

hal::Status PipeWireOwnObjects::destroyProcessTap(hal::ObjectID tap) {
    Tap gone;
    {
        std::lock_guard guard(operations_);
        const auto it = taps_.find(tap);
        if (it == taps_.end()) return hal::status::badObject;
        handOver(it->second); // needs the other taps, under the lock
        gone = std::move(it->second);
        taps_.erase(it);
    }
    tearDown(gone);
    return hal::status::ok;
}

// The streams go back to where they would play without us while the sink stays: its monitor
// carries them until the session manager has moved each, so whatever plays it meanwhile leaves no
// hole. Returns once each is linked elsewhere and no more to the sink, or after half a second.
hal::Status PipeWireOwnObjects::handBackProcessTap(hal::ObjectID tap) {
    std::shared_ptr<PipeWireSession> session;
    std::set<std::uint32_t> streams;
    std::uint32_t sink = 0;
    {
        std::lock_guard guard(operations_);
        const auto it = taps_.find(tap);
        if (it == taps_.end()) return hal::status::badObject;
        if (it->second.handedBack) return hal::status::ok;
        handOver(it->second); // the tap stops taking streams there
        Tap& leaving = it->second;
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
                return !linked(links, stream, sink) &&
                       std::any_of(links.begin(), links.end(), [&](const PipeWireLink& link) {
                           return link.outputNode == stream && link.inputNode != sink;
                       });
            });
        },
        500ms);
    return hal::status::ok;
}

// ---- aggregates ----

hal::Status PipeWireOwnObjects::createAggregateDevice(const hal::Dictionary& description, hal::ObjectID& outDevice) {
    namespace key = hal::aggregate_key;
    const std::string* name = description.text(key::name);
    const std::string* uid = description.text(key::uid);
    if (!name || !uid || uid->empty()) return hal::status::unspecified;
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return sessions_.noServer();

    std::lock_guard guard(operations_);
    for (const auto& [id, aggregate] : aggregates_) {
        if (aggregate.uid == *uid) return hal::status::illegalOperation;
    }
    Aggregate aggregate;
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
    for (const auto& [id, tap] : taps_) {
        if (tap.description.uuid.toString() == *tapUID && tap.session == session) aggregate.tap = id;
    }
    if (aggregate.tap == hal::kObjectUnknown) return hal::status::badObject;

    outDevice = nextObject_++;
    aggregates_.emplace(outDevice, std::move(aggregate));
    return hal::status::ok;
}

hal::Status PipeWireOwnObjects::destroyAggregateDevice(hal::ObjectID device) {
    Aggregate gone;
    {
        std::lock_guard guard(operations_);
        const auto it = aggregates_.find(device);
        if (it == aggregates_.end()) return hal::status::badObject;
        gone = std::move(it->second);
        aggregates_.erase(it);
    }
    for (auto& [id, proc] : gone.procs) stopProc(proc);
    return hal::status::ok;
}

// The filters' outputs are relinked; the lock is held while they wait for the new links, a few
// cycles at most, so that nothing else rearranges the aggregate meanwhile.
hal::Status PipeWireOwnObjects::moveAggregateOutput(hal::ObjectID device, const std::string& outputUID) {
    std::lock_guard guard(operations_);
    const auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return hal::status::badObject;
    Aggregate& aggregate = it->second;
    if (!aggregate.master) return hal::status::unsupported; // a capture plays on no device
    PipeWireSession& session = *aggregate.session;
    if (!session.connection().alive()) return hal::status::notRunning;
    const std::optional<PipeWireNode> sink = session.userSink(outputUID);
    if (!sink) return hal::status::badDevice;
    aggregate.master = outputUID;
    for (auto& [id, proc] : aggregate.procs) {
        if (proc.filter)
            proc.filter->moveOutput(sink->id, std::chrono::duration_cast<std::chrono::milliseconds>(kMoveWait));
    }
    return hal::status::ok;
}

// ---- IO callbacks ----

hal::Status PipeWireOwnObjects::createIOProcID(hal::ObjectID device, hal::IOBlock block, hal::IOProcID& outProc) {
    if (!block) return hal::status::unspecified;
    std::lock_guard guard(operations_);
    const auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return hal::status::badDevice;
    outProc = nextProc_++;
    it->second.procs[outProc].block = std::move(block);
    return hal::status::ok;
}

hal::Status PipeWireOwnObjects::deviceStart(hal::ObjectID device, hal::IOProcID proc) {
    std::lock_guard guard(operations_);
    const auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return hal::status::badDevice;
    const auto found = it->second.procs.find(proc);
    if (found == it->second.procs.end()) return hal::status::badObject;
    if (found->second.running()) return hal::status::ok;
    return startProc(it->second, found->second);
}

hal::Status PipeWireOwnObjects::deviceStop(hal::ObjectID device, hal::IOProcID proc) {
    Ending ending;
    {
        std::lock_guard guard(operations_);
        const auto it = aggregates_.find(device);
        if (it == aggregates_.end()) return hal::status::badDevice;
        const auto found = it->second.procs.find(proc);
        if (found == it->second.procs.end()) return hal::status::badObject;
        ending.session = it->second.session;
        ending.proc.filter = std::move(found->second.filter);
        ending.proc.capture = std::move(found->second.capture);
    }
    stopProc(ending.proc);
    return hal::status::ok;
}

hal::Status PipeWireOwnObjects::destroyIOProcID(hal::ObjectID device, hal::IOProcID proc) {
    Ending ending;
    {
        std::lock_guard guard(operations_);
        const auto it = aggregates_.find(device);
        if (it == aggregates_.end()) return hal::status::badDevice;
        const auto found = it->second.procs.find(proc);
        if (found == it->second.procs.end()) return hal::status::badObject;
        ending.session = it->second.session;
        ending.proc = std::move(found->second);
        it->second.procs.erase(found);
    }
    stopProc(ending.proc);
    return hal::status::ok;
}

// With `operations_` held.
hal::Status PipeWireOwnObjects::startProc(Aggregate& aggregate, Proc& proc) {
    const auto tap = taps_.find(aggregate.tap);
    if (tap == taps_.end() || tap->second.session != aggregate.session) return hal::status::badObject;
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
            options.onStreaming = cycleRestart_;
            // Real-time data thread: the graph's planar buffers, interleaved by the filter into
            // its own preallocated blocks, as one-buffer lists.
            proc.filter = std::make_unique<PipeWireFilter>(
                session.connection(), session.registry(), options,
                [block = proc.block](const float* input, float* output, uint32_t frames, uint64_t position,
                                     uint32_t rate) {
                    std::array<hal::AudioBuffer, 1> in{hal::AudioBuffer{2, frames * 8, const_cast<float*>(input)}};
                    std::array<hal::AudioBuffer, 1> out{hal::AudioBuffer{2, frames * 8, output}};
                    const hal::BufferList inList{1, in.data()};
                    hal::BufferList outList{1, out.data()};
                    const hal::TimeStamp time{static_cast<double>(position), 0, static_cast<double>(rate)};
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
        return PipeWireSession::statusOfError(error.error());
    }
    return hal::status::ok;
}

// ---- properties ----

hal::Status PipeWireOwnObjects::read(hal::ObjectID object, std::uint32_t selector,
                                     std::vector<std::uint8_t>& value) const {
    std::lock_guard guard(operations_);
    if (const auto it = taps_.find(object); it != taps_.end()) {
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
    if (const auto it = aggregates_.find(object); it != aggregates_.end()) {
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

hal::Status PipeWireOwnObjects::write(hal::ObjectID object, std::uint32_t selector, std::uint32_t dataSize,
                                      const void* data) {
    if (object == hal::kSystemObject && answersForSystem(selector)) return writeSystem(selector);
    std::lock_guard guard(operations_);
    if (selector == hal::selector::bufferFrameSize) {
        const auto it = aggregates_.find(object);
        if (it == aggregates_.end()) return hal::status::badObject;
        if (dataSize != sizeof(std::uint32_t)) return hal::status::badPropertySize;
        std::uint32_t frames = 0;
        std::memcpy(&frames, data, sizeof frames);
        if (frames < kMinQuantum || frames > kMaxQuantum) return hal::status::illegalOperation;
        // Asked of the graph when the callback's node is made.
        it->second.latencyFrames = frames;
        return hal::status::ok;
    }
    if (selector == hal::selector::tapDescription) {
        const auto it = taps_.find(object);
        if (it == taps_.end()) return hal::status::badObject;
        if (dataSize != sizeof(const hal::TapDescription*)) return hal::status::badPropertySize;
        const hal::TapDescription* description = nullptr;
        std::memcpy(&description, data, sizeof description);
        if (!description) return hal::status::illegalOperation;
        Tap& tap = it->second;
        if (!tap.session->connection().alive()) return hal::status::notRunning;
        std::set<int> processes = listedProcesses(*tap.session, *description);
        tap.description = *description;
        // Streams the tap no longer takes lose the links we made into it, so that they play where
        // the session manager puts them; those links go after the loop lock.
        std::vector<std::unique_ptr<PipeWirePortLinker>> unjoined;
        {
            PipeWireConnection::Lock lock(tap.session->connection());
            tap.routing->kind = description->kind;
            tap.routing->processes = std::move(processes);
            tap.routing->applications = {description->applications.begin(), description->applications.end()};
            tap.routing->considerAll();
            for (auto joined = tap.joined.begin(); joined != tap.joined.end();) {
                if (tap.routing->router.routes(joined->first)) {
                    ++joined;
                    continue;
                }
                unjoined.push_back(std::move(joined->second));
                joined = tap.joined.erase(joined);
            }
        }
        return hal::status::ok;
    }
    return hal::status::unsupported;
}

// ---- the system's questions about our paths ----

bool PipeWireOwnObjects::answersForSystem(std::uint32_t selector) noexcept {
    return selector == hal::selector::tapSourcesUnlinked || selector == hal::selector::tapSourcesPlaying ||
           selector == hal::selector::outputsOffDefault ||
           selector == hal::selector::strandedStreams;
}

std::vector<std::pair<hal::ObjectID, std::uint32_t>> PipeWireOwnObjects::unlinkedSources(
    PipeWireSession& session) const {
    std::vector<std::pair<hal::ObjectID, std::uint32_t>> unlinked;
    if (taps_.empty()) return unlinked;
    const std::vector<PipeWireLink> links = session.registry().links();
    const std::vector<PipeWireNode> nodes = session.registry().nodes();
    PipeWireConnection::Lock lock(session.connection()); // the routing's process list
    bool onSession = false;
    for (const auto& [id, tap] : taps_) {
        if (tap.session.get() != &session || tap.handedBack) continue;
        onSession = true;
        for (const PipeWireNode& node : nodes) {
            if (!tap.routing->wanted(node)) continue;
            if (!linked(links, node.id, tap.nodeId) || !linksPastOurSinks(session, links, node.id).empty())
                unlinked.emplace_back(id, node.id);
        }
    }
    // Taps left on a connection that broke take nothing of the server that came back.
    if (!onSession) {
        for (const PipeWireNode& node : nodes) {
            if (othersStream(session, node)) unlinked.emplace_back(hal::kObjectUnknown, node.id);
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
        for (const auto& [procId, proc] : aggregate.procs) {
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
    }
    return count;
}

std::vector<PipeWireNode> PipeWireOwnObjects::strandedStreams(const PipeWireSession& session) {
    const std::vector<PipeWireLink> links = session.registry().links();
    std::vector<PipeWireNode> stranded;
    for (const PipeWireNode& node : session.registry().nodes()) {
        if (othersStream(session, node) && !linkedAnywhere(links, node.id)) stranded.push_back(node);
    }
    return stranded;
}

hal::Status PipeWireOwnObjects::readSystem(std::uint32_t selector, std::vector<std::uint8_t>& value) const {
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return sessions_.noServer();
    std::lock_guard guard(operations_);
    std::uint32_t count = 0;
    switch (selector) {
    case hal::selector::tapSourcesUnlinked:
        count = static_cast<std::uint32_t>(unlinkedSources(*session).size());
        break;
    case hal::selector::tapSourcesPlaying: count = playingSources(*session); break;
    case hal::selector::outputsOffDefault: count = outputsOffDefault(*session); break;
    case hal::selector::strandedStreams: count = static_cast<std::uint32_t>(strandedStreams(*session).size()); break;
    default: return hal::status::unknownProperty;
    }
    value = bytesOf(count);
    return hal::status::ok;
}

hal::Status PipeWireOwnObjects::writeSystem(std::uint32_t selector) {
    const std::shared_ptr<PipeWireSession> session = sessions_.session();
    if (!session) return sessions_.noServer();
    if (selector == hal::selector::tapSourcesUnlinked) {
        std::lock_guard guard(operations_);
        const auto unlinked = unlinkedSources(*session);
        const std::vector<PipeWireLink> links = session->registry().links();
        hal::Status status = hal::status::ok;
        for (const auto& [id, node] : unlinked) {
            if (id == hal::kObjectUnknown) {
                status = hal::status::notRunning; // no tap of ours on this server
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
        return status;
    }
    if (selector == hal::selector::strandedStreams) {
        const std::optional<PipeWireNode> sink = session->defaultSink();
        if (!sink || sink->serial == 0) return hal::status::badDevice;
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
        return hal::status::ok;
    }
    return hal::status::unsupported;
}

} // namespace tolvo
