/*
 * Asks the server for a null-audio sink and follows the proxy that stands for it. Creation is
 * asynchronous: the constructor returns once the request is made, and the node id or a rejection
 * comes later on the loop thread, where the proxy callbacks store it and wake waitForNodeId. The
 * atomics let the getters read without the loop lock.
 */
#include "audio/pipewire/PipeWireNullSink.h"

#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireError.h"

#include <pipewire/pipewire.h>

#include <atomic>
#include <cerrno>

namespace tolvo {

struct PipeWireNullSink::State {
    PipeWireConnection& connection;
    std::string nodeName;
    pw_proxy* proxy = nullptr;
    spa_hook proxyListener{};
    std::atomic<uint32_t> nodeId{0};
    bool failed = false; // loop thread and waiters under the loop lock
    std::atomic<int> error{0};

    State(PipeWireConnection& c, std::string name) : connection(c), nodeName(std::move(name)) {}

    static void onBound(void* data, uint32_t globalId) {
        auto* s = static_cast<State*>(data);
        s->nodeId = globalId;
        pw_thread_loop_signal(s->connection.loop(), false);
    }

    static void onError(void* data, int, int res, const char*) {
        auto* s = static_cast<State*>(data);
        s->failed = true;
        // Never left at 0 after a failure, since error() uses 0 for a sink that was not rejected.
        s->error = res < 0 ? -res : EIO;
        pw_thread_loop_signal(s->connection.loop(), false);
    }

    static void onRemoved(void* data) {
        // The server may give a freed id to another object, so it is not kept after the removal.
        static_cast<State*>(data)->nodeId = 0;
    }

    static constexpr pw_proxy_events proxyEvents = [] {
        pw_proxy_events events{};
        events.version = PW_VERSION_PROXY_EVENTS;
        events.bound = onBound;
        events.removed = onRemoved;
        events.error = onError;
        return events;
    }();
};

PipeWireNullSink::PipeWireNullSink(PipeWireConnection& connection, const std::string& nodeName,
                                   const std::string& description)
    : state_(std::make_unique<State>(connection, nodeName)) {
    PipeWireConnection::Lock lock(connection);
    pw_properties* props = pw_properties_new(
        "factory.name", "support.null-audio-sink",
        PW_KEY_NODE_NAME, nodeName.c_str(),
        PW_KEY_NODE_DESCRIPTION, description.c_str(),
        PW_KEY_MEDIA_CLASS, "Audio/Sink",
        "audio.channels", "2",
        "audio.position", "[ FL FR ]",
        // Gone with our proxy or our process, and never the session manager's pick for a default.
        PW_KEY_OBJECT_LINGER, "false",
        PW_KEY_PRIORITY_SESSION, "0",
        // When a real sink joins its graph (through our filter), that sink drives.
        PW_KEY_PRIORITY_DRIVER, "1",
        nullptr);
    state_->proxy = static_cast<pw_proxy*>(pw_core_create_object(connection.core(), "adapter", PW_TYPE_INTERFACE_Node,
                                                                 PW_VERSION_NODE, &props->dict, 0));
    // The request has copied what it needs from the dictionary by now, so the properties remain
    // ours to free, whether or not a proxy came back.
    pw_properties_free(props);
    // Null means the request itself could not be made. A refusal by the server arrives later
    // through onError and shows in error().
    if (!state_->proxy) throw PipeWireError("Creating the sink " + nodeName, errno ? errno : EIO);
    // Events are dispatched under the lock held here, so none can slip by before the listener is
    // in place.
    pw_proxy_add_listener(state_->proxy, &state_->proxyListener, &State::proxyEvents, state_.get());
}

PipeWireNullSink::~PipeWireNullSink() {
    PipeWireConnection::Lock lock(state_->connection);
    // The listener goes first, so that destroying the proxy cannot call back into a State that is
    // about to be freed.
    spa_hook_remove(&state_->proxyListener);
    pw_proxy_destroy(state_->proxy);
}

const std::string& PipeWireNullSink::nodeName() const noexcept { return state_->nodeName; }

uint32_t PipeWireNullSink::nodeId() const noexcept { return state_->nodeId; }

int PipeWireNullSink::error() const noexcept { return state_->error; }

uint32_t PipeWireNullSink::waitForNodeId(std::chrono::milliseconds timeout) {
    PipeWireConnection::Lock lock(state_->connection);
    timespec deadline{};
    pw_thread_loop_get_time(state_->connection.loop(), &deadline, std::chrono::nanoseconds(timeout).count());
    // An id or a failure that came before this call ends the loop without a wait; the test is
    // repeated because other users of the loop signal it too.
    while (state_->nodeId == 0 && !state_->failed) {
        if (pw_thread_loop_timed_wait_full(state_->connection.loop(), &deadline) != 0) break;
    }
    return state_->nodeId;
}

} // namespace tolvo
