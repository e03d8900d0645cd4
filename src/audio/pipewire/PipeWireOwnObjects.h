#pragma once

#include "audio/hal/Backend.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvo {

class PipeWireCaptureStream;
class PipeWireFilter;
class PipeWireNullSink;
class PipeWirePortLinker;
struct PipeWireNode;
class PipeWireSession;
class PipeWireSessionSupervisor;
struct PipeWireTapRouting;

// The objects our client makes on the server: process taps (a null sink the tapped streams are
// routed into), aggregate devices joining a tap with a sink, and the IO callbacks that run them.
// Each keeps the session it was made on until it is destroyed. Their ids have a bit that server
// objects never have.
//
// Lock order: this lock -> a session's loop lock -> the supervisor's lock. What is destroyed goes
// after this lock is released: it may hold the last reference to a session that broke, and ending a
// session waits for its loop thread; stopping a callback waits for the data thread.
class PipeWireOwnObjects {
public:
    // The supervisor hands out the session new taps and aggregates are made on; it outlives us.
    explicit PipeWireOwnObjects(const PipeWireSessionSupervisor& sessions);
    ~PipeWireOwnObjects();

    PipeWireOwnObjects(const PipeWireOwnObjects&) = delete;
    PipeWireOwnObjects& operator=(const PipeWireOwnObjects&) = delete;

    // Called on the loop thread whenever an aggregate's cycles (re)start. Set before any is made.
    void setCycleRestartHandler(std::function<void()> handler) { cycleRestart_ = std::move(handler); }

    // Whether `object` names one of ours rather than a server object.
    static bool owns(hal::ObjectID object) noexcept;

    hal::Status createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap);
    hal::Status destroyProcessTap(hal::ObjectID tap);
    hal::Status handBackProcessTap(hal::ObjectID tap);
    hal::Status createAggregateDevice(const hal::Dictionary& description, hal::ObjectID& outDevice);
    hal::Status destroyAggregateDevice(hal::ObjectID device);
    hal::Status moveAggregateOutput(hal::ObjectID device, const std::string& outputUID);
    hal::Status createIOProcID(hal::ObjectID device, hal::IOBlock block, hal::IOProcID& outProc);
    hal::Status deviceStart(hal::ObjectID device, hal::IOProcID proc);
    hal::Status deviceStop(hal::ObjectID device, hal::IOProcID proc);
    hal::Status destroyIOProcID(hal::ObjectID device, hal::IOProcID proc);
    // Stops every callback and destroys every tap and aggregate.
    void destroyAll();

    hal::Status read(hal::ObjectID object, std::uint32_t selector, std::vector<std::uint8_t>& value) const;
    hal::Status write(hal::ObjectID object, std::uint32_t selector, std::uint32_t dataSize, const void* data);

    // The system object's questions about our paths and the streams around them
    // (tapSourcesUnlinked, tapSourcesPlaying, outputsOffDefault, strandedStreams), and their repairs.
    static bool answersForSystem(std::uint32_t selector) noexcept;
    hal::Status readSystem(std::uint32_t selector, std::vector<std::uint8_t>& value) const;
    hal::Status writeSystem(std::uint32_t selector);

private:
    struct Tap {
        std::shared_ptr<PipeWireSession> session;
        std::unique_ptr<PipeWireNullSink> sink;
        std::shared_ptr<PipeWireTapRouting> routing;
        hal::TapDescription description;
        std::uint32_t nodeId = 0;
        int listenerToken = 0;
        // Streams whose links into the tap we made ourselves, after the session manager's were lost.
        std::map<std::uint32_t, std::unique_ptr<PipeWirePortLinker>> joined;
        bool handedBack = false; // its streams were let go and it takes no more
    };
    struct Proc {
        hal::IOBlock block;
        std::unique_ptr<PipeWireFilter> filter;
        std::unique_ptr<PipeWireCaptureStream> capture;
        bool running() const { return filter || capture; }
    };
    // A callback taken out of its aggregate, ended outside the lock while its session is held.
    struct Ending {
        std::shared_ptr<PipeWireSession> session;
        Proc proc;
    };
    struct Aggregate {
        std::shared_ptr<PipeWireSession> session;
        std::string name;
        std::string uid;
        std::optional<std::string> master; // node.name of the sink the aggregate plays on
        hal::ObjectID tap = hal::kObjectUnknown;
        std::uint32_t latencyFrames = 0;
        std::map<hal::IOProcID, Proc> procs;
    };

    static void stopProc(Proc& proc);
    static void tearDown(Tap& tap);
    void handOver(Tap& leaving);
    // The process ids of the description's process objects.
    std::set<int> listedProcesses(const PipeWireSession& session, const hal::TapDescription& description) const;
    std::optional<std::uint32_t> clientOfProcessObject(const PipeWireSession& session, hal::ObjectID object) const;
    hal::Status startProc(Aggregate& aggregate, Proc& proc);
    // With `operations_` held: the streams each tap of `session` takes but that are not linked into
    // it, or that also play into a sink past our taps, as (tap, stream node) pairs; every other
    // process's stream, with no tap, when none of our taps is on `session`.
    std::vector<std::pair<hal::ObjectID, std::uint32_t>> unlinkedSources(PipeWireSession& session) const;
    // With `operations_` held: whether a tap of `session` places `node`: takes it, or holds it out
    // on the default device.
    bool placedByATap(PipeWireSession& session, const PipeWireNode& node) const;
    // With `operations_` held: the playing streams that the taps of `session` take (every other
    // process's, when none of our taps is on it).
    std::uint32_t playingSources(PipeWireSession& session) const;
    std::uint32_t outputsOffDefault(const PipeWireSession& session) const;
    static std::vector<PipeWireNode> strandedStreams(const PipeWireSession& session);

    const PipeWireSessionSupervisor& sessions_;

    // Creation, destruction, start and stop of objects, and the property reads of them.
    mutable std::mutex operations_;
    std::map<hal::ObjectID, Tap> taps_;
    std::map<hal::ObjectID, Aggregate> aggregates_;
    hal::ObjectID nextObject_;
    hal::IOProcID nextProc_ = 1;
    unsigned tapSerial_ = 0;
    // Streams handed back after a stop that the session manager would not link to the default
    // device: linked by us, until a tap takes streams again.
    std::function<void()> cycleRestart_;
    std::shared_ptr<PipeWireSession> handedBackSession_;
    std::map<std::uint32_t, std::unique_ptr<PipeWirePortLinker>> handedBack_;
};

} // namespace tolvo
