/*
 * Keeps a local mirror of the PipeWire server's objects and metadata. onGlobal hears of each new
 * global and binds a proxy to the kinds it follows; the events of those proxies then fill the maps
 * under a mutex, and onGlobalRemove takes entries out again. Handlers release the mutex before
 * calling notify(), which advances a generation counter, wakes waiters and runs the listeners on
 * the loop thread. Queries read the maps under the same mutex from other threads, while proxies
 * and listeners belong to the loop thread and its lock. Changes requested here reach the mirror
 * when the server reports them back.
 */
#include "audio/pipewire/PipeWireRegistry.h"

#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireError.h"
#include "audio/pipewire/PipeWireRoute.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tolvo {

namespace {

// Accepts a null dictionary, so the helpers built on it need no check of their own.
const char* lookup(const spa_dict* dict, const char* key) {
    return dict ? spa_dict_lookup(dict, key) : nullptr;
}

// A missing key and an empty value both come out as an empty string; callers cannot tell them
// apart.
std::string text(const spa_dict* dict, const char* key) {
    const char* value = lookup(dict, key);
    return value ? value : "";
}

// from_chars leaves the result untouched when it fails, so a missing, malformed or out-of-range
// value reads as 0. It stops at the first character that does not fit: "48000x" gives 48000, and
// "-1" read as an unsigned number gives 0.
template <typename Number> Number number(const spa_dict* dict, const char* key) {
    Number result = 0;
    if (const char* value = lookup(dict, key)) std::from_chars(value, value + std::strlen(value), result);
    return result;
}

std::map<std::string, std::string> allProperties(const spa_dict* dict) {
    std::map<std::string, std::string> result;
    if (!dict) return result;
    const spa_dict_item* item;
    // An item without a value is kept as an empty string, because std::string cannot be built from
    // null.
    spa_dict_for_each(item, dict) result[item->key] = item->value ? item->value : "";
    return result;
}

// The "name" of a metadata value such as {"name":"speakers"}; empty when it has none.
std::string nameInJson(const char* value) {
    // A null value is how metadata reports a deleted key; the empty name then clears the stored
    // default.
    if (!value) return {};
    spa_json it[2];
    spa_json_init(&it[0], value, std::strlen(value));
    // A value that is not a JSON object has no members to search.
    if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
    char key[64];
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        char name[1024];
        if (std::strcmp(key, "name") == 0) {
            // A "name" that is not a string, or does not fit the buffer, counts as no name.
            return spa_json_get_string(&it[1], name, sizeof name) > 0 ? name : "";
        }
        // The value of another key has to be stepped over, or it would be taken for the next key.
        // With {"id":5,"name":"speakers"} the loop reads "id", skips 5, reads "name" and returns
        // "speakers".
        const char* skipped;
        if (spa_json_next(&it[1], &skipped) <= 0) break;
    }
    return {};
}

} // namespace

// Holds the mirror and the callbacks that feed it. Members before the mutex belong to the loop
// thread or a holder of the loop lock; those after it, from the generation on, are guarded by the
// mutex. PipeWire keeps raw pointers to this object and to its hooks, so it must not move while
// they are registered.
struct PipeWireRegistry::State {
    // One bound proxy whose info events keep a mirrored object current.
    struct Bound {
        // A C callback receives a single data pointer; this one leads from the proxy back to the
        // mirror, and the id says which entry the event is about.
        State* owner = nullptr;
        uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        // PipeWire links the hook into a list by its address, so it must be removed before this
        // struct is freed.
        spa_hook listener{};
    };

    PipeWireConnection& connection;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    // Held through unique_ptr so that each Bound keeps its address, which serves as callback data.
    std::map<uint32_t, std::unique_ptr<Bound>> bound;
    pw_metadata* metadata = nullptr;
    // 0 while none is bound. That id belongs to the core, so it cannot match a metadata object
    // being removed.
    uint32_t metadataId = 0;
    spa_hook metadataListener{};
    pw_metadata* settingsMetadata = nullptr;
    uint32_t settingsId = 0;
    spa_hook settingsListener{};

    // Loop thread only (listeners are added and removed under the loop lock).
    std::vector<std::pair<int, Listener>> listeners;
    // Counts up and is never reused, so an old token cannot remove a later listener.
    int nextToken = 1;

    // Mutable because const queries lock it. It is not recursive: code holding it must not call a
    // query or notify().
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Counts changes, so that waitUntil can tell whether anything happened since it last looked.
    uint64_t generation = 0;
    std::map<uint32_t, PipeWireNode> nodes;
    std::map<uint32_t, PipeWirePort> ports;
    std::map<uint32_t, PipeWireClient> clients;
    std::map<uint32_t, PipeWireLink> links;
    PipeWireDefaults defaults;
    PipeWireClockSettings clock;
    std::map<uint32_t, std::map<std::string, std::string>> subjectKeys; // metadata of subjects other than the core
    std::map<uint32_t, std::map<int, std::string>> outputRoutes; // device id -> profile device -> route

    explicit State(PipeWireConnection& c) : connection(c) {}

    // Call it with the mutex released and the change already stored: it takes the mutex itself,
    // and listeners are free to query the mirror, where they must find the new state.
    void notify(PipeWireObject object, PipeWireChange change, uint32_t id) {
        {
            std::lock_guard lock(mutex);
            // Raised under the mutex, so that a waiter cannot miss it between testing the counter
            // and going to sleep.
            ++generation;
        }
        changed.notify_all();
        auto current = listeners; // a listener may add or remove mirrored objects, never listeners
        for (auto& [token, listener] : current) listener(object, change, id);
    }

    // The type, version and event table must describe the same interface, since the table reaches
    // PipeWire as an untyped pointer.
    template <typename Events> void bind(uint32_t id, const char* type, uint32_t version, const Events* events) {
        auto entry = std::make_unique<Bound>();
        entry->owner = this;
        entry->id = id;
        entry->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, version, 0));
        // A failed bind leaves no entry behind; callers that need the proxy look it up in the map
        // afterwards.
        if (!entry->proxy) return;
        // The raw pointer stays valid across the move below, which transfers ownership but not the
        // object.
        pw_proxy_add_object_listener(entry->proxy, &entry->listener, events, entry.get());
        bound[id] = std::move(entry);
    }

    // A node enters the mirror with its first info event, not when it is announced, so queries do
    // not see it before its details are known. Later events update the same entry and are reported
    // as changes.
    static void onNodeInfo(void* data, const pw_node_info* info) {
        auto* entry = static_cast<Bound*>(data);
        State& s = *entry->owner;
        PipeWireChange change;
        {
            std::lock_guard lock(s.mutex);
            // try_emplace tells in one lookup whether the entry is new and leaves an existing one
            // as it was.
            auto [it, added] = s.nodes.try_emplace(entry->id);
            change = added ? PipeWireChange::added : PipeWireChange::changed;
            PipeWireNode& node = it->second;
            node.id = entry->id;
            node.running = info->state == PW_NODE_STATE_RUNNING;
            // An event may concern just the state, say from idle to running. Properties are
            // rewritten when the mask says they changed and otherwise keep their earlier values.
            if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
                node.serial = number<uint32_t>(info->props, PW_KEY_OBJECT_SERIAL);
                node.clientId = number<uint32_t>(info->props, PW_KEY_CLIENT_ID);
                node.name = text(info->props, PW_KEY_NODE_NAME);
                node.description = text(info->props, PW_KEY_NODE_DESCRIPTION);
                node.mediaClass = text(info->props, PW_KEY_MEDIA_CLASS);
                node.properties = allProperties(info->props);
            }
        }
        s.notify(PipeWireObject::node, change, entry->id);
    }

    // Works as onNodeInfo does: the first event adds the port, later ones change it. The node id
    // comes from the properties, and that is what ports() filters by.
    static void onPortInfo(void* data, const pw_port_info* info) {
        auto* entry = static_cast<Bound*>(data);
        State& s = *entry->owner;
        PipeWireChange change;
        {
            std::lock_guard lock(s.mutex);
            auto [it, added] = s.ports.try_emplace(entry->id);
            change = added ? PipeWireChange::added : PipeWireChange::changed;
            PipeWirePort& port = it->second;
            port.id = entry->id;
            // The direction is read on each event, outside the mask test, and whatever is not an
            // output counts as an input.
            port.direction = info->direction == PW_DIRECTION_OUTPUT ? PipeWirePortDirection::output
                                                                    : PipeWirePortDirection::input;
            if (info->change_mask & PW_PORT_CHANGE_MASK_PROPS) {
                port.nodeId = number<uint32_t>(info->props, PW_KEY_NODE_ID);
                port.channel = text(info->props, PW_KEY_AUDIO_CHANNEL);
                port.name = text(info->props, PW_KEY_PORT_NAME);
                // Only the exact text "true" marks a monitor port; a missing property means an
                // ordinary one.
                port.monitor = text(info->props, PW_KEY_PORT_MONITOR) == "true";
            }
        }
        s.notify(PipeWireObject::port, change, entry->id);
    }

    static void onClientInfo(void* data, const pw_client_info* info) {
        auto* entry = static_cast<Bound*>(data);
        State& s = *entry->owner;
        PipeWireChange change;
        {
            std::lock_guard lock(s.mutex);
            auto [it, added] = s.clients.try_emplace(entry->id);
            change = added ? PipeWireChange::added : PipeWireChange::changed;
            PipeWireClient& client = it->second;
            client.id = entry->id;
            if (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) {
                // This id is what the client says about itself, whereas the next one is filled in
                // by the server's protocol layer from the connection. They can differ, for
                // instance when the client runs in its own process namespace. Either is 0 when
                // absent.
                client.processId = number<int>(info->props, PW_KEY_APP_PROCESS_ID);
                client.verifiedProcessId = number<int>(info->props, PW_KEY_SEC_PID);
                client.applicationId = text(info->props, PW_KEY_APP_ID);
                client.applicationName = text(info->props, PW_KEY_APP_NAME);
                client.processBinary = text(info->props, PW_KEY_APP_PROCESS_BINARY);
            }
        }
        s.notify(PipeWireObject::client, change, entry->id);
    }

    // A link's state as it goes from negotiating its ports to carrying data, and back on an error.
    static void onLinkInfo(void* data, const pw_link_info* info) {
        auto* entry = static_cast<Bound*>(data);
        State& s = *entry->owner;
        {
            std::lock_guard lock(s.mutex);
            // Uses find rather than inserting, because onGlobal has already recorded the link with
            // its endpoints; an event for an unknown link must not create an entry without them.
            const auto it = s.links.find(entry->id);
            const bool active = info->state == PW_LINK_STATE_ACTIVE;
            // Steps that do not flip the flag, such as negotiating to paused, end here and cause
            // no notification.
            if (it == s.links.end() || it->second.active == active) return;
            it->second.active = active;
        }
        s.notify(PipeWireObject::link, PipeWireChange::changed, entry->id);
    }

    // A card device's routes, one event per route each time they change (subscribed at bind).
    static void onDeviceParam(void* data, int, uint32_t paramId, uint32_t, uint32_t, const spa_pod* param) {
        auto* entry = static_cast<Bound*>(data);
        State& s = *entry->owner;
        // One handler receives every kind of parameter of the device, so other ids are turned away
        // first.
        if (paramId != SPA_PARAM_Route) return;
        const std::optional<PipeWireRoute> route = parseRoute(param);
        // Input routes are dropped, as are parameters that do not parse as a route.
        if (!route || !route->output) return;
        {
            std::lock_guard lock(s.mutex);
            // A card can have several profile devices, each with its own route, hence the two
            // keys. The reference creates an empty name on first sight, so a first route with a
            // name counts as a change.
            std::string& name = s.outputRoutes[entry->id][route->device];
            // A change of one route makes the server send them again; repeats of a known name stop
            // here without waking the listeners.
            if (name == route->name) return;
            name = route->name;
        }
        s.notify(PipeWireObject::device, PipeWireChange::changed, entry->id);
    }

    // Sorts each property three ways: the two default sinks of the core are parsed into the
    // defaults, keys of other subjects are stored as raw text, and other core keys are ignored. A
    // null key clears the whole subject and a null value deletes one key.
    static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
        auto* s = static_cast<State*>(data);
        {
            std::lock_guard lock(s->mutex);
            if (!key) { // everything of that subject was cleared
                s->subjectKeys.erase(subject);
                // The core's values live in the defaults, not in the subject map, so they need
                // their own reset.
                if (subject == PW_ID_CORE) s->defaults = {};
            } else if (subject == PW_ID_CORE && std::strcmp(key, "default.audio.sink") == 0) {
                s->defaults.audioSink = nameInJson(value);
            } else if (subject == PW_ID_CORE && std::strcmp(key, "default.configured.audio.sink") == 0) {
                s->defaults.configuredAudioSink = nameInJson(value);
            } else if (subject != PW_ID_CORE) {
                auto& keys = s->subjectKeys[subject];
                if (value) keys[key] = value;
                else keys.erase(key);
                // A subject that lost its last key is dropped, so the map holds no empty entries.
                // The reference above is dead after this.
                if (keys.empty()) s->subjectKeys.erase(subject);
            } else {
                // Nothing was stored, so this skips the notification; the lock is released on the
                // way out.
                return 0;
            }
        }
        s->notify(PipeWireObject::metadata, PipeWireChange::changed, subject);
        return 0;
    }

    // Follows the metadata object named "settings", whose clock values are plain decimal numbers
    // rather than JSON.
    static int onSettingsProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
        auto* s = static_cast<State*>(data);
        if (subject != PW_ID_CORE) return 0;
        {
            std::lock_guard lock(s->mutex);
            // A deleted or unreadable value becomes 0: "48000" gives 48000, null gives 0.
            const auto read = [&] {
                uint32_t n = 0;
                if (value) std::from_chars(value, value + std::strlen(value), n);
                return n;
            };
            // A null key means that all settings were cleared at once. Keys other than the two
            // clock rates leave without a notification.
            if (!key) s->clock = {};
            else if (std::strcmp(key, "clock.rate") == 0) s->clock.rate = read();
            else if (std::strcmp(key, "clock.force-rate") == 0) s->clock.forceRate = read();
            else return 0;
        }
        s->notify(PipeWireObject::settings, PipeWireChange::changed, subject);
        return 0;
    }

    // PipeWire stores a pointer to the event table instead of copying it, so this and the tables
    // below are static and outlive their listeners. The version tells the library which members
    // the table has.
    static constexpr pw_node_events nodeEvents = [] {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.info = onNodeInfo;
        return events;
    }();
    static constexpr pw_port_events portEvents = [] {
        pw_port_events events{};
        events.version = PW_VERSION_PORT_EVENTS;
        events.info = onPortInfo;
        return events;
    }();
    static constexpr pw_client_events clientEvents = [] {
        pw_client_events events{};
        events.version = PW_VERSION_CLIENT_EVENTS;
        events.info = onClientInfo;
        return events;
    }();
    static constexpr pw_link_events linkEvents = [] {
        pw_link_events events{};
        events.version = PW_VERSION_LINK_EVENTS;
        events.info = onLinkInfo;
        return events;
    }();
    static constexpr pw_device_events deviceEvents = [] {
        pw_device_events events{};
        events.version = PW_VERSION_DEVICE_EVENTS;
        events.param = onDeviceParam;
        return events;
    }();
    static constexpr pw_metadata_events metadataEvents = [] {
        pw_metadata_events events{};
        events.version = PW_VERSION_METADATA_EVENTS;
        events.property = onMetadataProperty;
        return events;
    }();
    // The same interface as the table above but another handler, since the two metadata objects
    // carry different content.
    static constexpr pw_metadata_events settingsEvents = [] {
        pw_metadata_events events{};
        events.version = PW_VERSION_METADATA_EVENTS;
        events.property = onSettingsProperty;
        return events;
    }();

    // Runs on the loop thread for each global, both those that exist when the listener is added
    // and those that appear later. Nodes, ports and clients are merely bound here and show up in
    // the mirror with their first info event; links are recorded at once.
    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
        auto* s = static_cast<State*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            s->bind(id, type, PW_VERSION_NODE, &nodeEvents);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            s->bind(id, type, PW_VERSION_PORT, &portEvents);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
            s->bind(id, type, PW_VERSION_CLIENT, &clientEvents);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
            s->bind(id, type, PW_VERSION_DEVICE, &deviceEvents);
            // The bind may have failed, in which case there is no proxy to subscribe on.
            if (auto it = s->bound.find(id); it != s->bound.end()) {
                uint32_t routes = SPA_PARAM_Route;
                // Subscribing makes the server send the current routes now and again whenever they
                // change; each arrives in onDeviceParam.
                pw_device_subscribe_params(reinterpret_cast<pw_device*>(it->second->proxy), &routes, 1);
            }
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
            PipeWireLink link;
            link.id = id;
            // The announcement already carries both endpoints, so the link can be mirrored without
            // waiting for an info event.
            link.outputNode = number<uint32_t>(props, PW_KEY_LINK_OUTPUT_NODE);
            link.outputPort = number<uint32_t>(props, PW_KEY_LINK_OUTPUT_PORT);
            link.inputNode = number<uint32_t>(props, PW_KEY_LINK_INPUT_NODE);
            link.inputPort = number<uint32_t>(props, PW_KEY_LINK_INPUT_PORT);
            {
                std::lock_guard lock(s->mutex);
                s->links[id] = link;
            }
            // Sent before binding, so that listeners learn of the link before any change of its
            // state.
            s->notify(PipeWireObject::link, PipeWireChange::added, id);
            s->bind(id, type, PW_VERSION_LINK, &linkEvents); // for its state
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && !s->metadata &&
                   text(props, PW_KEY_METADATA_NAME) == "default") {
            // Kept apart from the bound proxies because its callback works on the whole State
            // rather than on one entry. The first object named "default" is used; another is
            // ignored as long as this one is held.
            s->metadata = static_cast<pw_metadata*>(pw_registry_bind(s->registry, id, type, PW_VERSION_METADATA, 0));
            if (!s->metadata) return;
            s->metadataId = id;
            pw_metadata_add_listener(s->metadata, &s->metadataListener, &metadataEvents, s);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && !s->settingsMetadata &&
                   text(props, PW_KEY_METADATA_NAME) == "settings") {
            // Same procedure as for the default metadata, with its own hook, id and event table.
            s->settingsMetadata =
                static_cast<pw_metadata*>(pw_registry_bind(s->registry, id, type, PW_VERSION_METADATA, 0));
            if (!s->settingsMetadata) return;
            s->settingsId = id;
            pw_metadata_add_listener(s->settingsMetadata, &s->settingsListener, &settingsEvents, s);
        }
    }

    // Releases the proxy but leaves the mirrored values alone; onGlobalRemove clears those under
    // the mutex. Does nothing when none is bound, so the destructor can call it unconditionally.
    void dropMetadata() {
        if (!metadata) return;
        // The hook must leave the proxy's listener list while the proxy still exists.
        spa_hook_remove(&metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
        metadata = nullptr;
        metadataId = 0;
    }

    void dropSettings() {
        if (!settingsMetadata) return;
        spa_hook_remove(&settingsListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(settingsMetadata));
        settingsMetadata = nullptr;
        settingsId = 0;
    }

    // The server gives just an id without a type, so each place that could hold it is tried.
    // Proxies go first, then the mirrored data, and listeners are told last, when queries no
    // longer return the object.
    static void onGlobalRemove(void* data, uint32_t id) {
        auto* s = static_cast<State*>(data);
        if (auto it = s->bound.find(id); it != s->bound.end()) {
            // The order matters: the hook lies inside the Bound and hangs in the proxy's list, so
            // it is unhooked, then the proxy is destroyed, and only then is the memory freed.
            spa_hook_remove(&it->second->listener);
            pw_proxy_destroy(it->second->proxy);
            s->bound.erase(it);
        }
        if (id == s->metadataId) {
            s->dropMetadata();
            {
                std::lock_guard lock(s->mutex);
                // Without the metadata object its values no longer hold, including those stored
                // for other subjects.
                s->defaults = {};
                s->subjectKeys.clear();
            }
            s->notify(PipeWireObject::metadata, PipeWireChange::removed, PW_ID_CORE);
        }
        if (id == s->settingsId) {
            s->dropSettings();
            {
                std::lock_guard lock(s->mutex);
                s->clock = {};
            }
            s->notify(PipeWireObject::settings, PipeWireChange::removed, PW_ID_CORE);
        }
        std::optional<PipeWireObject> removed;
        {
            std::lock_guard lock(s->mutex);
            // Ids are unique among live globals, so at most one of these maps holds this one and
            // the chain may stop at the first hit.
            if (s->nodes.erase(id)) removed = PipeWireObject::node;
            else if (s->ports.erase(id)) removed = PipeWireObject::port;
            else if (s->clients.erase(id)) removed = PipeWireObject::client;
            else if (s->links.erase(id)) removed = PipeWireObject::link;
            else if (s->outputRoutes.erase(id)) removed = PipeWireObject::device;
            // The server reuses ids, so keys left behind would be attributed to the next object
            // that gets this one.
            s->subjectKeys.erase(id);
        }
        if (removed) s->notify(*removed, PipeWireChange::removed, id);
    }

    static constexpr pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = onGlobal;
        events.global_remove = onGlobalRemove;
        return events;
    }();
};

// Registers for globals under the loop lock, then waits until the mirror is filled, so a caller
// can query it as soon as construction is done.
PipeWireRegistry::PipeWireRegistry(PipeWireConnection& connection) : state_(std::make_unique<State>(connection)) {
    {
        PipeWireConnection::Lock lock(connection);
        state_->registry = pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0);
        // Falls back to EIO when the call failed without setting errno, so that the error never
        // carries code 0.
        if (!state_->registry) throw PipeWireError("pw_core_get_registry", errno ? errno : EIO);
        pw_registry_add_listener(state_->registry, &state_->registryListener, &State::registryEvents, state_.get());
    }
    // Two round trips: the globals, then the info of the objects bound on the way.
    connection.sync();
    connection.sync();
}

// Holds the loop lock throughout, so that no callback runs on a half-dismantled State. The proxies
// obtained from the registry go before the registry itself.
PipeWireRegistry::~PipeWireRegistry() {
    PipeWireConnection::Lock lock(state_->connection);
    for (auto& [id, entry] : state_->bound) {
        spa_hook_remove(&entry->listener);
        pw_proxy_destroy(entry->proxy);
    }
    // The entries contain the hooks, so they are freed after the loop has unhooked every one of
    // them.
    state_->bound.clear();
    state_->dropMetadata();
    state_->dropSettings();
    spa_hook_remove(&state_->registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(state_->registry));
}

// Returns copies in order of id; they stay usable after the lock is gone but do not follow later
// changes.
std::vector<PipeWireNode> PipeWireRegistry::nodes() const {
    std::lock_guard lock(state_->mutex);
    std::vector<PipeWireNode> result;
    for (const auto& [id, node] : state_->nodes) result.push_back(node);
    return result;
}

// Tests the nodes in place, without copying them, and stops at the first match. The predicate runs
// with the mutex held, so it must not call back into the registry's queries.
bool PipeWireRegistry::anyNode(const std::function<bool(const PipeWireNode&)>& matches) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, node] : state_->nodes) {
        if (matches(node)) return true;
    }
    return false;
}

// Also empty for a node that was announced but whose first info event has not arrived yet.
std::optional<PipeWireNode> PipeWireRegistry::node(uint32_t id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->nodes.find(id);
    if (it == state_->nodes.end()) return std::nullopt;
    return it->second;
}

// Names need not be unique; the match with the lowest id wins.
std::optional<PipeWireNode> PipeWireRegistry::nodeNamed(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, node] : state_->nodes)
        if (node.name == name) return node;
    return std::nullopt;
}

// Walks the ports of all nodes. An unknown node gives an empty list, as does one whose ports have
// not reported yet, so callers may have to wait for port events.
std::vector<PipeWirePort> PipeWireRegistry::ports(uint32_t nodeId) const {
    std::lock_guard lock(state_->mutex);
    std::vector<PipeWirePort> result;
    for (const auto& [id, port] : state_->ports)
        if (port.nodeId == nodeId) result.push_back(port);
    return result;
}

// An unknown device and a profile device without a reported route both give an empty string. Uses
// find at both levels, so that asking does not create entries.
std::string PipeWireRegistry::activeOutputRoute(uint32_t deviceId, int profileDevice) const {
    std::lock_guard lock(state_->mutex);
    const auto device = state_->outputRoutes.find(deviceId);
    if (device == state_->outputRoutes.end()) return {};
    const auto route = device->second.find(profileDevice);
    return route == device->second.end() ? std::string{} : route->second;
}

std::vector<PipeWireClient> PipeWireRegistry::clients() const {
    std::lock_guard lock(state_->mutex);
    std::vector<PipeWireClient> result;
    for (const auto& [id, client] : state_->clients) result.push_back(client);
    return result;
}

std::optional<PipeWireClient> PipeWireRegistry::client(uint32_t id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->clients.find(id);
    if (it == state_->clients.end()) return std::nullopt;
    return it->second;
}

// Includes links that are not carrying data yet; each copy has its active flag as last reported.
std::vector<PipeWireLink> PipeWireRegistry::links() const {
    std::lock_guard lock(state_->mutex);
    std::vector<PipeWireLink> result;
    for (const auto& [id, link] : state_->links) result.push_back(link);
    return result;
}

// An empty sink name means that none is set or that its value could not be read.
PipeWireDefaults PipeWireRegistry::defaults() const {
    std::lock_guard lock(state_->mutex);
    return state_->defaults;
}

PipeWireClockSettings PipeWireRegistry::clockSettings() const {
    std::lock_guard lock(state_->mutex);
    return state_->clock;
}

std::optional<std::string> PipeWireRegistry::streamTarget(uint32_t nodeId) const {
    return metadataValue(nodeId, "target.object");
}

// Returns the raw text of a key, and nothing when either the subject or the key is unknown. Keys
// of the core are not kept in this map, so asking for that subject finds nothing.
std::optional<std::string> PipeWireRegistry::metadataValue(uint32_t subject, const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const auto keys = state_->subjectKeys.find(subject);
    if (keys == state_->subjectKeys.end()) return std::nullopt;
    const auto it = keys->second.find(key);
    if (it == keys->second.end()) return std::nullopt;
    return it->second;
}

// Goes through every subject, since the map is organised by subject and not by key.
std::map<uint32_t, std::string> PipeWireRegistry::metadataSubjectsWith(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    std::map<uint32_t, std::string> result;
    for (const auto& [subject, keys] : state_->subjectKeys)
        if (const auto it = keys.find(key); it != keys.end()) result.emplace(subject, it->second);
    return result;
}

// True means that the request was handed to the metadata object, not that it has taken effect: the
// mirror follows when the property event comes back. False means that no default metadata is
// bound. No value deletes the key, which takes a null type and a null value.
bool PipeWireRegistry::setMetadata(uint32_t subject, const std::string& key, const std::string& type,
                                   const std::optional<std::string>& value) {
    PipeWireConnection::Lock lock(state_->connection);
    if (!state_->metadata) return false;
    pw_metadata_set_property(state_->metadata, subject, key.c_str(), value ? type.c_str() : nullptr,
                             value ? value->c_str() : nullptr);
    return true;
}

// Asks the server to remove the object. The entry stays in the mirror until onGlobalRemove reports
// it gone.
void PipeWireRegistry::destroy(uint32_t id) {
    PipeWireConnection::Lock lock(state_->connection);
    if (state_->registry) pw_registry_destroy(state_->registry, id);
}

// The loop lock keeps the list from changing while notify() copies it. A new listener hears of
// later changes only, so what already exists has to be queried.
int PipeWireRegistry::addListener(Listener listener) {
    PipeWireConnection::Lock lock(state_->connection);
    int token = state_->nextToken++;
    state_->listeners.emplace_back(token, std::move(listener));
    return token;
}

// An unknown token removes nothing.
void PipeWireRegistry::removeListener(int token) {
    PipeWireConnection::Lock lock(state_->connection);
    std::erase_if(state_->listeners, [token](const auto& entry) { return entry.first == token; });
}

// Tests the condition now and again after each change, until it holds or time runs out. Not for
// the loop thread: the changes waited for arrive there, so it would block them until the timeout.
bool PipeWireRegistry::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    // Fixed once, so that a steady flow of unrelated changes cannot prolong the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lock(state_->mutex);
            // Read before the condition is tested. If the counter is 7 here and a change makes it
            // 8 before the wait begins, the wait returns at once and the condition is tested again
            // instead of missing that change.
            seen = state_->generation;
        }
        // Called without the mutex because it queries the mirror. Testing before waiting also lets
        // a zero timeout succeed when the condition already holds.
        if (condition()) return true;
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_until(lock, deadline, [&] { return state_->generation != seen; })) {
            lock.unlock(); // the condition queries the mirror, which takes this mutex
            return condition();
        }
    }
}

} // namespace tolvo
