#pragma once

#include "audio/hal/Backend.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvo {

class PipeWireSession;
class PipeWireSessionSupervisor;
struct PipeWireNode;

// The properties of the system object and of the server's objects (sinks are devices, clients
// grouped by process id are processes), and the listeners told when the default device or the
// graph rate changes, the default device plays on another route of its card, or an output stream
// of another process appears or starts playing.
//
// Lock order: the supervisor's lock -> this lock.
class PipeWireServerProperties {
public:
    // `object` is the system object or an object of `session`.
    hal::Status read(const PipeWireSession& session, hal::ObjectID object, std::uint32_t selector,
                     std::uint32_t qualifierSize, const void* qualifier, std::vector<std::uint8_t>& value) const;
    // One entry per identifier a client states (application.id, application.process.binary).
    static std::vector<hal::RunningApplication> runningApplications(const PipeWireSession& session);

    hal::Status addListener(hal::ObjectID object, const hal::PropertyAddress& address,
                            const std::shared_ptr<SerialQueue>& queue, hal::PropertyListener listener);
    hal::Status removeListener(hal::ObjectID object, const hal::PropertyAddress& address,
                               const std::shared_ptr<SerialQueue>& queue, const hal::PropertyListener& listener);
    void clearListeners();
    // Tells the listeners of `selector`, on their queues.
    void notify(std::uint32_t selector) { fire(selector); }

    // Tells the listeners when the default device, the graph rate or the other processes' streams
    // changed; `session` is where the news came from (null: the connection is gone), ignored
    // unless `supervisor` still has it.
    void refresh(const PipeWireSessionSupervisor& supervisor, const PipeWireSession* session);

private:
    struct Listener {
        hal::ObjectID object;
        hal::PropertyAddress address;
        std::shared_ptr<SerialQueue> queue; // kept until the listener is removed
        hal::PropertyListener listener;
        std::shared_ptr<std::atomic<bool>> alive;
    };

    hal::Status readSystem(const PipeWireSession& session, std::uint32_t selector, std::uint32_t qualifierSize,
                           const void* qualifier, std::vector<std::uint8_t>& value) const;
    hal::Status readServerObject(const PipeWireSession& session, hal::ObjectID object, std::uint32_t selector,
                                 std::vector<std::uint8_t>& value) const;
    void fire(std::uint32_t selector);
    // The card route the sink plays on; empty for a sink without one (a virtual sink).
    static std::string activeRoute(const PipeWireSession& session, const PipeWireNode& sink);

    // The listeners and what they were last told.
    std::mutex mutex_;
    std::vector<Listener> listeners_;
    hal::ObjectID lastDefault_ = hal::kObjectUnknown;
    std::string lastRoute_;
    double lastRate_ = 0;
    std::vector<std::uint32_t> lastStreams_; // the output streams of other processes, sorted
    std::vector<std::uint32_t> lastPlaying_; // those of them that play, sorted
};

} // namespace tolvo
