#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvo {

class PipeWireConnection;

// A virtual stereo sink owned by our client: applications can be routed into it, its monitor ports
// carry what they play, and the server removes it when we destroy it or our process goes away.
class PipeWireNullSink {
public:
    // Throws PipeWireError when the server refuses to create it.
    PipeWireNullSink(PipeWireConnection& connection, const std::string& nodeName, const std::string& description);
    ~PipeWireNullSink();

    PipeWireNullSink(const PipeWireNullSink&) = delete;
    PipeWireNullSink& operator=(const PipeWireNullSink&) = delete;

    const std::string& nodeName() const noexcept;

    // The node's global id once the server has announced it; 0 before (or after a failure).
    uint32_t nodeId() const noexcept;
    // Waits for the id; 0 on timeout or when the server rejected the node.
    uint32_t waitForNodeId(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // The errno-style code the server rejected the node with; 0 while it did not.
    int error() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tolvo
