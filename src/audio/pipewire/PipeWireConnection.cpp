#include "audio/pipewire/PipeWireConnection.h"

#include "audio/pipewire/PipeWireError.h"
#include "audio/pipewire/PipeWireSocket.h"

#include <pipewire/pipewire.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tolvo {

struct PipeWireConnection::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    int pendingSeq = -1;
    bool synced = false;
    int coreError = 0; // positive errno once the core failed
    std::atomic<bool> alive{false};
    bool handshakeDone = false; // loop thread, or under the loop lock
    std::function<void()> lost;

    static void onDone(void* data, uint32_t id, int seq) {
        auto* self = static_cast<State*>(data);
        if (id == PW_ID_CORE && seq == self->pendingSeq) {
            self->synced = true;
            pw_thread_loop_signal(self->loop, false);
        }
    }

    static void onError(void* data, uint32_t id, int, int res, const char*) {
        auto* self = static_cast<State*>(data);
        // Errors on other objects belong to their proxies. On the core itself the server also
        // reports calls that reached objects already gone ("unknown resource", -ENOENT): after the
        // handshake only a broken pipe means the server went away.
        if (id != PW_ID_CORE) return;
        if (self->handshakeDone && res != -EPIPE) return;
        self->coreError = res < 0 ? -res : EIO;
        const bool wasAlive = self->alive.exchange(false);
        pw_thread_loop_signal(self->loop, false);
        if (wasAlive && self->lost) self->lost();
    }

    static constexpr pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = onDone;
        events.error = onError;
        return events;
    }();

    // Waits with the loop lock held; answers the core error, or ETIMEDOUT.
    int waitForSync(std::chrono::milliseconds timeout) {
        synced = false;
        pendingSeq = pw_core_sync(core, PW_ID_CORE, 0);
        timespec deadline{};
        pw_thread_loop_get_time(loop, &deadline, std::chrono::nanoseconds(timeout).count());
        while (!synced && coreError == 0) {
            if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) break;
        }
        if (coreError != 0) return coreError;
        return synced ? 0 : ETIMEDOUT;
    }

    void destroy() {
        if (loop) pw_thread_loop_stop(loop);
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
        core = nullptr;
        context = nullptr;
        loop = nullptr;
    }
};

PipeWireConnection::PipeWireConnection(const std::string& clientName, std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>()) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    State& s = *state_;
    s.loop = pw_thread_loop_new("tolvo-pipewire", nullptr);
    if (!s.loop) throw PipeWireError("pw_thread_loop_new", errno ? errno : ENOMEM);
    // client-rt.conf loads the real-time module, so the data thread runs SCHED_FIFO where allowed.
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop),
                               pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!s.context) {
        int error = errno ? errno : ENOMEM;
        s.destroy();
        throw PipeWireError("pw_context_new", error);
    }
    if (pw_thread_loop_start(s.loop) < 0) {
        int error = errno ? errno : EIO;
        s.destroy();
        throw PipeWireError("pw_thread_loop_start", error);
    }

    pw_thread_loop_lock(s.loop);
    s.core = pw_context_connect(s.context,
                                pw_properties_new(PW_KEY_APP_NAME, clientName.c_str(), nullptr), 0);
    int error = s.core ? 0 : (errno ? errno : ECONNREFUSED);
    if (s.core) {
        pw_core_add_listener(s.core, &s.coreListener, &State::coreEvents, &s);
        s.alive = true;
        // The access check happens on the server; its verdict arrives as a core error.
        error = s.waitForSync(timeout);
        s.handshakeDone = error == 0;
    }
    pw_thread_loop_unlock(s.loop);

    if (error != 0) {
        s.destroy();
        if (error == EHOSTDOWN) error = PipeWireSocket::explainConnectError(error);
        throw PipeWireError("Connecting to the sound server", error);
    }
}

PipeWireConnection::~PipeWireConnection() { state_->destroy(); }

pw_thread_loop* PipeWireConnection::loop() const noexcept { return state_->loop; }
pw_core* PipeWireConnection::core() const noexcept { return state_->core; }

PipeWireConnection::Lock::Lock(const PipeWireConnection& connection) noexcept : loop_(connection.loop()) {
    pw_thread_loop_lock(loop_);
}
PipeWireConnection::Lock::~Lock() { pw_thread_loop_unlock(loop_); }

bool PipeWireConnection::sync(std::chrono::milliseconds timeout) {
    Lock lock(*this);
    if (!state_->alive) return false;
    return state_->waitForSync(timeout) == 0;
}

bool PipeWireConnection::alive() const noexcept { return state_->alive; }

void PipeWireConnection::setLostHandler(std::function<void()> handler) {
    Lock lock(*this);
    state_->lost = std::move(handler);
}

} // namespace tolvo
