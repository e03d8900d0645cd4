#pragma once

#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireRegistry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvo {

// One connection to the sound server with its registry mirror, as the graph layer sees it.
// Sessions are numbered, and the number is part of every object id they hand out, so an id from a
// connection that broke never names an object after the server came back.
class PipeWireSession {
public:
    static constexpr std::uint32_t kMaxGeneration = 127;
    // The media class of applications' playback streams.
    static constexpr const char* kOutputStreamClass = "Stream/Output/Audio";

    // The errno of a failed call, positive whichever sign it came with (0, which names nothing, is EIO).
    static int statusOfError(int error) noexcept;

    // Connects, and hands back the streams a killed run of ours left routed into its vanished tap;
    // throws PipeWireError. `generation` is 1 ... kMaxGeneration.
    PipeWireSession(const std::string& clientName, std::uint32_t generation);
    ~PipeWireSession();

    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    PipeWireConnection& connection() noexcept { return *connection_; }
    PipeWireRegistry& registry() noexcept { return *registry_; }
    const PipeWireRegistry& registry() const noexcept { return *registry_; }
    std::uint32_t generation() const noexcept { return generation_; }

    // The graph-layer id of a server global of this session, and back (none for another
    // session's id or an id of our own objects).
    std::uint32_t objectID(std::uint32_t globalId) const noexcept;
    std::optional<std::uint32_t> globalID(std::uint32_t object) const noexcept;

    // The process a client belongs to: the id the server saw on the socket, else the one the
    // client states; 0 when neither is known.
    static int processOf(const PipeWireClient& client) noexcept;
    // The process of a node's client; 0 when unknown.
    int processOfNode(const PipeWireNode& node) const;
    // The application a stream belongs to: its application.process.binary, else its
    // application.name, each read from the node before its client; empty when neither says.
    std::string applicationOfNode(const PipeWireNode& node) const;
    // A node of this process (made by any of its connections).
    bool isOwnNode(const PipeWireNode& node) const;

    // The sink a default names (node.name), if it is a sink and not one of ours.
    std::optional<PipeWireNode> userSink(const std::string& nodeName) const;
    // The sink named by default.audio.sink, or by the user's configured choice when that one is
    // ours or missing.
    std::optional<PipeWireNode> defaultSink() const;
    // The graph's rate: the forced one, else the configured clock rate, else 48000.
    double graphRate() const;

private:
    std::unique_ptr<PipeWireConnection> connection_;
    std::unique_ptr<PipeWireRegistry> registry_;
    std::uint32_t generation_;
};

} // namespace tolvo
