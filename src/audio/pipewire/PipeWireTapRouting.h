#pragma once

#include "audio/graph/CaptureSelection.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "audio/pipewire/PipeWireStreamRouter.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace tolvo {

class PipeWireSession;

// Which output streams a tap takes, kept current as streams and clients come and go. Runs on the
// session's loop thread, or elsewhere with the loop lock held.
//
// The streams of the applications a tap leaves alone stay where the session manager puts them,
// unless it puts them into the tap: it gives a new stream the last target of streams like it (of
// the same media role), which is often this tap. Those are held on the default device instead,
// following it when it changes, until the tap takes them or goes.
struct PipeWireTapRouting {
    PipeWireSession& session;
    PipeWireStreamRouter router;
    PipeWireStreamRouter keptOut;
    std::uint32_t sinkSerial;
    std::uint32_t sinkNode;
    graph::CaptureSelection::Kind kind;
    std::set<int> processes;
    std::set<std::string> applications; // as PipeWireSession::applicationOfNode names them
    std::map<std::uint32_t, std::uint32_t> keptOn; // stream -> the serial of the device it is held on

    PipeWireTapRouting(PipeWireSession& s, std::uint32_t serial, std::uint32_t node, graph::CaptureSelection::Kind k,
                       std::set<int> p, std::set<std::string> a);

    bool wanted(const PipeWireNode& node) const;
    void consider(const PipeWireNode& node);
    void considerAll();
    void onChange(PipeWireObject object, PipeWireChange change, std::uint32_t id);
    void releaseAll();

private:
    // Another process's stream that the description lists while taking every other one.
    bool leftAlone(const PipeWireNode& node, int pid) const;
    bool listed(const PipeWireNode& node, int pid) const;
    // Whether the stream is linked into the tap, or has it as its target.
    bool headsIntoTap(const PipeWireNode& node) const;
    void keepOut(const PipeWireNode& node);
    void keepOutIfLeftAlone(const PipeWireNode& node);
    void stopKeepingOut(std::uint32_t stream);
};

} // namespace tolvo
