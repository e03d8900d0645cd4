#include "audio/pipewire/PipeWireSessionSupervisor.h"

#include "audio/pipewire/PipeWireError.h"
#include "audio/pipewire/PipeWireSession.h"

#include <cerrno>
#include <chrono>

namespace tolvo {

namespace {
using namespace std::chrono_literals;

constexpr const char* kClientName = "TOLVO";
constexpr auto kReconnectInterval = 250ms;
} // namespace

PipeWireSessionSupervisor::~PipeWireSessionSupervisor() { stop(); }

void PipeWireSessionSupervisor::start(NewsHandler onNews) {
    onNews_ = std::move(onNews);
    connect();
    supervisor_ = std::thread([this] { supervise(); });
}

void PipeWireSessionSupervisor::stop() {
    {
        std::lock_guard guard(supervisorMutex_);
        stopping_ = true;
    }
    supervisorWake_.notify_all();
    if (supervisor_.joinable()) supervisor_.join();
}

std::shared_ptr<PipeWireSession> PipeWireSessionSupervisor::release() {
    std::lock_guard guard(mutex_);
    std::shared_ptr<PipeWireSession> last = std::move(current_);
    current_.reset();
    return last;
}

std::shared_ptr<PipeWireSession> PipeWireSessionSupervisor::session() const {
    std::lock_guard guard(mutex_);
    return current_;
}

int PipeWireSessionSupervisor::noServer() const {
    std::lock_guard guard(mutex_);
    const int error = PipeWireSession::statusOfError(connectError_);
    return error == EACCES || error == EPERM ? error : EHOSTDOWN;
}

bool PipeWireSessionSupervisor::connect() {
    std::uint32_t number;
    {
        std::lock_guard guard(supervisorMutex_);
        generation_ = generation_ % PipeWireSession::kMaxGeneration + 1;
        number = generation_;
    }
    std::shared_ptr<PipeWireSession> session;
    try {
        session = std::make_shared<PipeWireSession>(kClientName, number);
    } catch (const PipeWireError& error) {
        std::lock_guard guard(mutex_);
        connectError_ = error.error();
        return false;
    }
    const std::weak_ptr<PipeWireSessionSupervisor> weak = weak_from_this();
    session->connection().setLostHandler([weak] {
        if (auto self = weak.lock()) self->onLost();
    });
    const PipeWireSession* raw = session.get();
    session->registry().addListener([weak, raw](PipeWireObject object, PipeWireChange, std::uint32_t) {
        if (object == PipeWireObject::port || object == PipeWireObject::link) return;
        if (auto self = weak.lock()) self->onNews_(raw);
    });
    {
        std::lock_guard guard(mutex_);
        current_ = session;
        connectError_ = 0;
    }
    if (!session->connection().alive()) onLost();
    onNews_(raw);
    return true;
}

void PipeWireSessionSupervisor::onLost() {
    {
        std::lock_guard guard(supervisorMutex_);
        lost_ = true;
    }
    supervisorWake_.notify_all();
}

void PipeWireSessionSupervisor::dropSession() {
    std::shared_ptr<PipeWireSession> gone;
    {
        std::lock_guard guard(mutex_);
        gone = std::move(current_);
        current_.reset();
        connectError_ = ECONNREFUSED;
    }
    onNews_(nullptr);
    // The objects made on it keep it until their owners destroy them.
}

void PipeWireSessionSupervisor::supervise() {
    std::unique_lock lock(supervisorMutex_);
    while (!stopping_) {
        if (lost_) {
            lost_ = false;
            lock.unlock();
            dropSession();
            lock.lock();
            continue;
        }
        if (!session()) {
            lock.unlock();
            const bool up = connect();
            lock.lock();
            if (!up) supervisorWake_.wait_for(lock, kReconnectInterval, [&] { return stopping_; });
            continue;
        }
        supervisorWake_.wait(lock, [&] { return stopping_ || lost_; });
    }
}

} // namespace tolvo
