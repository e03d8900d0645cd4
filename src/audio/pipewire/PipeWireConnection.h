#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct pw_thread_loop;
struct pw_core;

namespace tolvo {

// One connection to the sound server: a thread loop (registry, state and error events run there),
// a context whose data thread is real time, and the core. Every libpipewire call made from another
// thread holds the loop lock (`Lock`); callbacks on the loop thread already hold it. Everything made
// on a connection (registry, sinks, filters, streams) is destroyed before it.
class PipeWireConnection {
public:
    // Connects and waits for the server's first answer. Throws PipeWireError; `refused()` on it
    // tells an absent or unwilling server from other failures.
    explicit PipeWireConnection(const std::string& clientName,
                                std::chrono::milliseconds timeout = std::chrono::seconds(2));
    ~PipeWireConnection();

    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    pw_thread_loop* loop() const noexcept;
    pw_core* core() const noexcept;

    class Lock {
    public:
        explicit Lock(const PipeWireConnection& connection) noexcept;
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };

    // Waits until the server has handled every request sent so far; false on timeout or when the
    // connection broke. Never called on the loop thread.
    bool sync(std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // False once the server went away or reported a fatal error on the core.
    bool alive() const noexcept;

    // Runs once, on the loop thread, when the connection breaks (the server went away or ended our
    // core). It must not destroy the connection there.
    void setLostHandler(std::function<void()> handler);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tolvo
