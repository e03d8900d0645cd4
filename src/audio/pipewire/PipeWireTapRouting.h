#pragma once

#include "audio/hal/TapDescription.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "audio/pipewire/PipeWireStreamRouter.h"

#include <cstdint>
#include <set>
#include <string>

namespace tolvo {

class PipeWireSession;

// Which output streams a tap takes, kept current as streams and clients come and go. Runs on the
// session's loop thread, or elsewhere with the loop lock held.
struct PipeWireTapRouting {
    PipeWireSession& session;
    PipeWireStreamRouter router;
    std::uint32_t sinkSerial;
    hal::TapDescription::Kind kind;
    std::set<int> processes;
    std::set<std::string> applications; // as PipeWireSession::applicationOfNode names them

    PipeWireTapRouting(PipeWireSession& s, std::uint32_t serial, hal::TapDescription::Kind k, std::set<int> p,
                       std::set<std::string> a);

    bool wanted(const PipeWireNode& node) const;
    void consider(const PipeWireNode& node);
    void considerAll();
    void onChange(PipeWireObject object, PipeWireChange change, std::uint32_t id);
};

} // namespace tolvo
