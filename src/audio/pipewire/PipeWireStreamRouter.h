#pragma once

#include <cstdint>
#include <set>

namespace tolvo {

class PipeWireConnection;
class PipeWireRegistry;

// Moves other applications' streams into a sink of our choice and hands them back, through the
// per-stream target the session manager honours: key "target.object" of the "default" metadata,
// subject the stream's node id, value the target's object.serial. Clearing the key lets the session
// manager put the stream back where it would go without us. What is still routed when the router
// goes is handed back then. Used from one control thread.
//
// Beside each target it sets it keeps the same serial under kOwnerKey, so that the targets left by
// a process that ended without handing its streams back can be told from anyone else's.
class PipeWireStreamRouter {
public:
    static constexpr const char* kOwnerKey = "com.tolvo.app.tap";

    explicit PipeWireStreamRouter(PipeWireRegistry& registry);
    ~PipeWireStreamRouter();

    PipeWireStreamRouter(const PipeWireStreamRouter&) = delete;
    PipeWireStreamRouter& operator=(const PipeWireStreamRouter&) = delete;

    // False when the metadata is not available (no session manager).
    bool route(uint32_t streamNodeId, uint32_t targetSerial);
    void release(uint32_t streamNodeId);
    void releaseAll();
    // Stops answering for a stream that another router has taken, leaving its target alone.
    void forget(uint32_t streamNodeId) { routed_.erase(streamNodeId); }

    bool routes(uint32_t streamNodeId) const { return routed_.count(streamNodeId) != 0; }
    const std::set<uint32_t>& routed() const noexcept { return routed_; }

    // Clears the targets that a router of an earlier process set towards a sink that no longer
    // exists (that process was killed). Targets into a live sink (another instance's) and targets
    // set by others stay. A stream it hands back that is linked to nothing is made to reach the
    // default again (this may take a few seconds). Answers how many streams it handed back.
    static int clearLeftovers(PipeWireConnection& connection, PipeWireRegistry& registry);

private:
    void clear(uint32_t streamNodeId);

    PipeWireRegistry& registry_;
    std::set<uint32_t> routed_;
};

} // namespace tolvo
