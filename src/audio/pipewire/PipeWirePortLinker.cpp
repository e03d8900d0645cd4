/*
 * Keeps one node's output ports linked to another node's input ports, channel by channel, even as
 * ports appear later. connect() sets the pair and links what the registry already lists; the
 * registry listener repeats that pass on port events and makes just the missing links. The link
 * list and the chosen nodes are guarded by the connection's loop lock, while the count is atomic
 * so that linkCount() can read it without the lock.
 */
#include "audio/pipewire/PipeWirePortLinker.h"

#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireRegistry.h"

#include <pipewire/pipewire.h>

#include <atomic>
#include <list>
#include <string>

namespace tolvo {

struct PipeWirePortLinker::State {
    struct Link {
        State* owner = nullptr;
        uint32_t outputPort = 0;
        uint32_t inputPort = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        // A refused link stays in the list, so made() still finds it and the pair is not tried
        // again until the next connect().
        bool refused = false;
    };

    PipeWireConnection& connection;
    PipeWireRegistry& registry;
    const bool passive;
    int listenerToken = 0;
    // Loop lock held for all of these.
    bool active = false;
    uint32_t fromNode = 0;
    bool fromMonitor = false;
    uint32_t toNode = 0;
    // A list, because each Link's address goes to its proxy listener and must not move as more are
    // added.
    std::list<Link> links;
    std::atomic<int> linked{0};

    State(PipeWireConnection& c, PipeWireRegistry& r, bool p) : connection(c), registry(r), passive(p) {}

    static void onLinkError(void* data, int, int, const char*) {
        auto* link = static_cast<Link*>(data);
        // Counts each link down once, however many errors its proxy reports.
        if (!link->refused) --link->owner->linked;
        link->refused = true;
    }

    static constexpr pw_proxy_events linkEvents = [] {
        pw_proxy_events events{};
        events.version = PW_VERSION_PROXY_EVENTS;
        events.error = onLinkError;
        return events;
    }();

    bool made(uint32_t outputPort, uint32_t inputPort) const {
        for (const Link& link : links)
            if (link.outputPort == outputPort && link.inputPort == inputPort) return true;
        return false;
    }

    void makeLink(uint32_t outputPort, uint32_t inputPort) {
        Link& link = links.emplace_back();
        link.owner = this;
        link.outputPort = outputPort;
        link.inputPort = inputPort;
        const std::string outNode = std::to_string(fromNode), outPort = std::to_string(outputPort),
                          inNode = std::to_string(toNode), inPort = std::to_string(inputPort);
        pw_properties* props = pw_properties_new(
            PW_KEY_LINK_OUTPUT_NODE, outNode.c_str(), PW_KEY_LINK_OUTPUT_PORT, outPort.c_str(),
            PW_KEY_LINK_INPUT_NODE, inNode.c_str(), PW_KEY_LINK_INPUT_PORT, inPort.c_str(),
            PW_KEY_LINK_PASSIVE, passive ? "true" : "false",
            PW_KEY_OBJECT_LINGER, "false", nullptr);
        link.proxy = static_cast<pw_proxy*>(pw_core_create_object(connection.core(), "link-factory",
                                                                  PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                                                                  &props->dict, 0));
        // Creating the object reads the dictionary but does not take it over, so it is freed on
        // success and failure alike.
        pw_properties_free(props);
        if (!link.proxy) {
            // Removing the entry lets a later port event try this pair again, unlike a refused
            // link.
            links.pop_back();
            return;
        }
        pw_proxy_add_listener(link.proxy, &link.listener, &linkEvents, &link);
        ++linked;
    }

    // Loop lock held.
    void linkWhatIsThere() {
        if (!active) return;
        const auto outputs = registry.ports(fromNode);
        const auto inputs = registry.ports(toNode);
        for (const PipeWirePort& out : outputs) {
            if (out.direction != PipeWirePortDirection::output || out.monitor != fromMonitor) continue;
            for (const PipeWirePort& in : inputs) {
                // With FL and FR on both sides, four pairs are compared and two links made, FL to
                // FL and FR to FR. If one side has only FL at first, the pass makes one link, and
                // the event for its FR port adds the other.
                if (in.direction != PipeWirePortDirection::input || in.channel != out.channel) continue;
                if (!made(out.id, in.id)) makeLink(out.id, in.id);
            }
        }
    }

    // Loop lock held.
    void dropLinks() {
        for (Link& link : links) {
            // The hook lives inside the Link, so it is taken off the proxy before clear() frees
            // it.
            spa_hook_remove(&link.listener);
            pw_proxy_destroy(link.proxy);
        }
        links.clear();
        linked = 0;
    }
};

PipeWirePortLinker::PipeWirePortLinker(PipeWireConnection& connection, PipeWireRegistry& registry, bool passive)
    : state_(std::make_unique<State>(connection, registry, passive)) {
    State* s = state_.get();
    s->listenerToken = registry.addListener([s](PipeWireObject object, PipeWireChange change, uint32_t) {
        if (object == PipeWireObject::port && change != PipeWireChange::removed) s->linkWhatIsThere();
    });
}

PipeWirePortLinker::~PipeWirePortLinker() {
    // The listener holds a raw State pointer, so it must be gone before state_ is freed.
    state_->registry.removeListener(state_->listenerToken);
    disconnect();
}

void PipeWirePortLinker::connect(uint32_t fromNode, bool fromMonitor, uint32_t toNode) {
    PipeWireConnection::Lock lock(state_->connection);
    state_->dropLinks();
    state_->active = true;
    state_->fromNode = fromNode;
    state_->fromMonitor = fromMonitor;
    state_->toNode = toNode;
    state_->linkWhatIsThere();
}

void PipeWirePortLinker::disconnect() {
    PipeWireConnection::Lock lock(state_->connection);
    state_->active = false;
    state_->dropLinks();
}

int PipeWirePortLinker::linkCount() const { return state_->linked; }

} // namespace tolvo
