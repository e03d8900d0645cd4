#pragma once

#include <cstdint>
#include <memory>

namespace tolvo {

class PipeWireConnection;
class PipeWireRegistry;

// Links one node's output ports to another node's input ports, channel by channel (FL to FL, FR to
// FR), through the server's link factory. Ports that do not exist yet are linked when the registry
// announces them. The links belong to our client: they go with this object or our process.
class PipeWirePortLinker {
public:
    // `passive` links never keep a graph running on their own; an application's stream joined to a
    // sink needs links that do.
    PipeWirePortLinker(PipeWireConnection& connection, PipeWireRegistry& registry, bool passive = true);
    ~PipeWirePortLinker();

    PipeWirePortLinker(const PipeWirePortLinker&) = delete;
    PipeWirePortLinker& operator=(const PipeWirePortLinker&) = delete;

    // `fromMonitor`: take the source's monitor outputs (a sink's view of what is played into it)
    // rather than its ordinary outputs. Replaces an earlier request and its links.
    void connect(uint32_t fromNode, bool fromMonitor, uint32_t toNode);
    void disconnect();

    // Channel pairs linked so far (links requested from the server, not yet refused).
    int linkCount() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tolvo
