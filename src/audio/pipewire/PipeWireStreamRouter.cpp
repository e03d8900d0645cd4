#include "audio/pipewire/PipeWireStreamRouter.h"

#include "audio/pipewire/PipeWireRegistry.h"

#include <string>

namespace tolvo {

namespace {
constexpr const char* targetKey = "target.object";
}

PipeWireStreamRouter::PipeWireStreamRouter(PipeWireRegistry& registry) : registry_(registry) {}

PipeWireStreamRouter::~PipeWireStreamRouter() { releaseAll(); }

bool PipeWireStreamRouter::route(uint32_t streamNodeId, uint32_t targetSerial) {
    // A numeric value is matched against object.serial (not the node id); a name would also do, but
    // a serial cannot point at an unrelated node that happens to share the name.
    if (!registry_.setMetadata(streamNodeId, targetKey, "Spa:Id", std::to_string(targetSerial))) return false;
    routed_.insert(streamNodeId);
    return true;
}

void PipeWireStreamRouter::release(uint32_t streamNodeId) {
    if (routed_.erase(streamNodeId)) registry_.setMetadata(streamNodeId, targetKey, "", std::nullopt);
}

void PipeWireStreamRouter::releaseAll() {
    for (uint32_t id : routed_) registry_.setMetadata(id, targetKey, "", std::nullopt);
    routed_.clear();
}

} // namespace tolvo
