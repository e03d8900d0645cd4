#include "audio/pipewire/PipeWireStreamRouter.h"

#include "audio/pipewire/PipeWireNullSink.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "diagnostics/EQLog.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tolvo {

namespace {

using namespace std::chrono_literals;

constexpr const char* targetKey = "target.object";

// The nodes a stream's outputs are linked to.
std::set<uint32_t> peersOf(const PipeWireRegistry& registry, uint32_t stream) {
    std::set<uint32_t> peers;
    for (const PipeWireLink& link : registry.links())
        if (link.outputNode == stream) peers.insert(link.inputNode);
    return peers;
}

// The session manager gives up linking a stream to a target after a few failed attempts in a row,
// until the stream has been linked somewhere else. That happens when a run is killed while a new
// stream is being moved into its tap: the stream's ports are still being set up, the retries
// towards the default fail at once, and the stream stays silent. A short detour through a sink of
// ours makes the session manager link it to the default again.
void handBackStranded(PipeWireConnection& connection, PipeWireRegistry& registry,
                      const std::vector<uint32_t>& streams) {
    PipeWireNullSink detour(connection, "tolvo-handback-" + std::to_string(getpid()), "TOLVO Hand-back");
    const uint32_t sink = detour.waitForNodeId();
    if (sink == 0 || !registry.waitUntil([&] { return registry.node(sink).has_value(); }, 2s)) return;
    const auto allLinked = [&](auto&& linked) {
        registry.waitUntil(
            [&] {
                return std::all_of(streams.begin(), streams.end(),
                                   [&](uint32_t stream) { return linked(peersOf(registry, stream)); });
            },
            2s);
    };
    PipeWireStreamRouter router(registry);
    for (uint32_t stream : streams) router.route(stream, registry.node(sink)->serial);
    allLinked([&](const std::set<uint32_t>& peers) { return peers.count(sink) != 0; });
    router.releaseAll();
    // The detour goes once the streams are linked elsewhere.
    allLinked([&](const std::set<uint32_t>& peers) {
        return std::any_of(peers.begin(), peers.end(), [&](uint32_t peer) { return peer != sink; });
    });
}

} // namespace

PipeWireStreamRouter::PipeWireStreamRouter(PipeWireRegistry& registry) : registry_(registry) {}

PipeWireStreamRouter::~PipeWireStreamRouter() { releaseAll(); }

bool PipeWireStreamRouter::route(uint32_t streamNodeId, uint32_t targetSerial) {
    // A numeric value is matched against object.serial (not the node id); a name would also do, but
    // a serial cannot point at an unrelated node that happens to share the name. The owner key goes
    // first, so a target of ours is never left without it.
    const std::string serial = std::to_string(targetSerial);
    if (!registry_.setMetadata(streamNodeId, kOwnerKey, "Spa:Id", serial) ||
        !registry_.setMetadata(streamNodeId, targetKey, "Spa:Id", serial))
        return false;
    routed_.insert(streamNodeId);
    return true;
}

void PipeWireStreamRouter::release(uint32_t streamNodeId) {
    if (routed_.erase(streamNodeId)) clear(streamNodeId);
}

void PipeWireStreamRouter::releaseAll() {
    for (uint32_t id : routed_) clear(id);
    routed_.clear();
}

void PipeWireStreamRouter::clear(uint32_t streamNodeId) {
    registry_.setMetadata(streamNodeId, targetKey, "", std::nullopt);
    registry_.setMetadata(streamNodeId, kOwnerKey, "", std::nullopt);
}

int PipeWireStreamRouter::clearLeftovers(PipeWireConnection& connection, PipeWireRegistry& registry) {
    std::set<std::string> liveSerials;
    for (const PipeWireNode& node : registry.nodes()) liveSerials.insert(std::to_string(node.serial));
    int cleared = 0;
    std::vector<uint32_t> stranded; // handed back while linked to nothing
    for (const auto& [stream, serial] : registry.metadataSubjectsWith(kOwnerKey)) {
        if (liveSerials.count(serial) != 0) continue;
        // Someone may have moved the stream since; then the target is theirs.
        if (registry.streamTarget(stream) == serial) {
            registry.setMetadata(stream, targetKey, "", std::nullopt);
            ++cleared;
            if (registry.node(stream) && peersOf(registry, stream).empty()) stranded.push_back(stream);
        }
        registry.setMetadata(stream, kOwnerKey, "", std::nullopt);
    }
    if (!stranded.empty()) {
        EQLog::trace(std::to_string(stranded.size()) + " handed-back streams linked to nothing — led to the default");
        handBackStranded(connection, registry, stranded);
    }
    if (cleared > 0)
        EQLog::trace("stream targets left by an earlier run cleared — " + std::to_string(cleared) +
                     " streams back to their default");
    return cleared;
}

} // namespace tolvo
