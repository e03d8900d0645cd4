#pragma once


#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvo {

class PipeWireSession;

// Keeps a session with the server up: connects, notices when the connection breaks, drops that
// session and reconnects in the background until stopped. Hands out the current session.
//
// Lock order: a session's loop lock -> this lock. The loop threads take only this lock.
class PipeWireSessionSupervisor : public std::enable_shared_from_this<PipeWireSessionSupervisor> {
public:
    // Told of changes that may move the default device or the rate, with the session they came
    // from (null: the connection is gone). Runs on a session's loop thread or the supervisor's.
    using NewsHandler = std::function<void(const PipeWireSession* from)>;

    PipeWireSessionSupervisor() = default;
    ~PipeWireSessionSupervisor();

    PipeWireSessionSupervisor(const PipeWireSessionSupervisor&) = delete;
    PipeWireSessionSupervisor& operator=(const PipeWireSessionSupervisor&) = delete;

    // Connects at once when it can and starts the thread that reconnects. Called once.
    void start(NewsHandler onNews);
    // Ends the reconnecting; the current session stays until release(). Repeatable.
    void stop();
    // Takes the current session away. The caller ends it outside every lock: the session's loop
    // thread may be waiting for ours, and ending the session waits for that thread.
    std::shared_ptr<PipeWireSession> release();

    // Null while the server is unreachable.
    std::shared_ptr<PipeWireSession> session() const;
    // The errno to report while there is no session: the server refused us (EACCES, EPERM), or is
    // not running (EHOSTDOWN).
    int noServer() const;

    // Runs `update` under this lock if `session` is still the current one (null: none), so the late
    // news of a session that broke never overwrites what came after it. False when it is not.
    template <typename Update>
    bool whileCurrent(const PipeWireSession* session, Update&& update) const {
        std::lock_guard guard(mutex_);
        if (current_.get() != session) return false;
        update();
        return true;
    }

private:
    bool connect();
    void onLost();
    void dropSession();
    void supervise();

    NewsHandler onNews_;

    mutable std::mutex mutex_;
    std::shared_ptr<PipeWireSession> current_;
    int connectError_ = ECONNREFUSED;

    // The thread that reconnects after the server went away.
    std::mutex supervisorMutex_;
    std::condition_variable supervisorWake_;
    bool stopping_ = false;
    bool lost_ = false;
    std::uint32_t generation_ = 0;
    std::thread supervisor_;
};

} // namespace tolvo
