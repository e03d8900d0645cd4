#include "audio/pipewire/PipeWireStreamRouter.h"

#include "audio/pipewire/PipeWireRegistry.h"
#include "diagnostics/EQLog.h"

#include <string>

namespace tolvo {

namespace {
constexpr const char* targetKey = "target.object";
}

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

int PipeWireStreamRouter::clearLeftovers(PipeWireRegistry& registry) {
    std::set<std::string> liveSerials;
    for (const PipeWireNode& node : registry.nodes()) liveSerials.insert(std::to_string(node.serial));
    int cleared = 0;
    for (const auto& [stream, serial] : registry.metadataSubjectsWith(kOwnerKey)) {
        if (liveSerials.count(serial) != 0) continue;
        // Someone may have moved the stream since; then the target is theirs.
        if (registry.streamTarget(stream) == serial) {
            registry.setMetadata(stream, targetKey, "", std::nullopt);
            ++cleared;
        }
        registry.setMetadata(stream, kOwnerKey, "", std::nullopt);
    }
    if (cleared > 0)
        EQLog::trace("stream targets left by an earlier run cleared — " + std::to_string(cleared) +
                     " streams back to their default");
    return cleared;
}

} // namespace tolvo
