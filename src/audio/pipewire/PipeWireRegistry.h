#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pw_registry;

namespace tolvo {

class PipeWireConnection;

// What the server says about one node. `properties` holds all of them (application.* included for
// streams); the named fields are the ones the audio path reads.
struct PipeWireNode {
    uint32_t id = 0;
    uint32_t serial = 0;   // object.serial: what the session manager's targets refer to
    uint32_t clientId = 0; // client.id, 0 when the server did not say
    std::string name;      // node.name
    std::string description;
    std::string mediaClass;
    bool running = false;  // the node is in the running state (it is playing or capturing)
    std::map<std::string, std::string> properties;
};

enum class PipeWirePortDirection { input, output };

struct PipeWirePort {
    uint32_t id = 0;
    uint32_t nodeId = 0;
    PipeWirePortDirection direction = PipeWirePortDirection::input;
    std::string channel; // audio.channel: FL, FR, ...
    std::string name;
    bool monitor = false; // a sink's monitor output
};

struct PipeWireClient {
    uint32_t id = 0;
    int processId = 0;         // application.process.id as the client states it, 0 when unknown
    int verifiedProcessId = 0; // pipewire.sec.pid: what the server saw on the socket, 0 when unknown
    std::string applicationId;
    std::string applicationName;
    std::string processBinary;
};

struct PipeWireLink {
    uint32_t id = 0;
    uint32_t outputNode = 0;
    uint32_t outputPort = 0;
    uint32_t inputNode = 0;
    uint32_t inputPort = 0;
    bool active = false; // both ends negotiated and the link joined the graph's cycles
};

// The node names in the "default" metadata; empty when unset.
struct PipeWireDefaults {
    std::string audioSink;           // default.audio.sink: the session manager's result
    std::string configuredAudioSink; // default.configured.audio.sink: the user's choice
};

// The graph clock as the "settings" metadata states it; 0 where a key is unset.
struct PipeWireClockSettings {
    uint32_t rate = 0;      // clock.rate
    uint32_t forceRate = 0; // clock.force-rate: 0 = not forced
};

enum class PipeWireObject { node, port, client, link, device, metadata, settings };
enum class PipeWireChange { added, changed, removed };

// A mirror of the server's nodes, ports, clients, links, "default" metadata and clock settings, kept current on the
// connection's loop thread. Queries copy out under a mutex and may come from any thread.
class PipeWireRegistry {
public:
    // Runs on the loop thread (loop lock held) after the mirror changed; `id` is the object, or the
    // metadata subject. It may query the registry and call into libpipewire.
    using Listener = std::function<void(PipeWireObject, PipeWireChange, uint32_t id)>;

    explicit PipeWireRegistry(PipeWireConnection& connection);
    ~PipeWireRegistry();

    PipeWireRegistry(const PipeWireRegistry&) = delete;
    PipeWireRegistry& operator=(const PipeWireRegistry&) = delete;

    std::vector<PipeWireNode> nodes() const;
    // Whether some node matches, asked without copying them; `matches` must not query the registry.
    bool anyNode(const std::function<bool(const PipeWireNode&)>& matches) const;
    std::optional<PipeWireNode> node(uint32_t id) const;
    std::optional<PipeWireNode> nodeNamed(const std::string& name) const;
    std::vector<PipeWirePort> ports(uint32_t nodeId) const;
    std::vector<PipeWireClient> clients() const;
    std::optional<PipeWireClient> client(uint32_t id) const;
    std::vector<PipeWireLink> links() const;
    PipeWireDefaults defaults() const;
    PipeWireClockSettings clockSettings() const;
    // The name of the output route a card device has active for one of its profile devices
    // (card.profile.device of a sink node): the speaker or the headphone jack; empty when unknown.
    std::string activeOutputRoute(uint32_t deviceId, int profileDevice) const;
    // Metadata as the server forwarded it. It does not forward every change to a client bound long
    // before (none, for one, while another client is binding the metadata), so the keys are
    // complete right after the mirror was made and may miss a later change.
    // The "target.object" the "default" metadata holds for a node, if any.
    std::optional<std::string> streamTarget(uint32_t nodeId) const;
    // A key the "default" metadata holds for a subject other than the core, if any.
    std::optional<std::string> metadataValue(uint32_t subject, const std::string& key) const;
    // Every subject holding `key`, with its value.
    std::map<uint32_t, std::string> metadataSubjectsWith(const std::string& key) const;

    // Writes a key of the "default" metadata (an empty optional clears it). False while the
    // metadata is not known yet.
    bool setMetadata(uint32_t subject, const std::string& key, const std::string& type,
                     const std::optional<std::string>& value);

    // Asks the server to destroy a global (a link made by another client, say); it shows as a removal.
    void destroy(uint32_t id);

    // Answers a token for removeListener. Not from inside a listener.
    int addListener(Listener listener);
    void removeListener(int token);

    // Waits until `condition` holds, re-checking after every change; false on timeout.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tolvo
