#include "audio/pipewire/PipeWireTapRouting.h"

#include "audio/pipewire/PipeWireSession.h"

#include <unistd.h>

namespace tolvo {

PipeWireTapRouting::PipeWireTapRouting(PipeWireSession& s, std::uint32_t serial, hal::TapDescription::Kind k,
                                       std::set<int> p, std::set<std::string> a)
    : session(s), router(s.registry()), sinkSerial(serial), kind(k), processes(std::move(p)),
      applications(std::move(a)) {}

bool PipeWireTapRouting::wanted(const PipeWireNode& node) const {
    if (node.mediaClass != PipeWireSession::kOutputStreamClass) return false;
    const int pid = session.processOfNode(node);
    // A stream whose process is not known yet waits for its client; ours never loop back.
    if (pid == 0 || pid == getpid()) return false;
    const bool listed =
        processes.count(pid) != 0 || (!applications.empty() && applications.count(session.applicationOfNode(node)) != 0);
    return kind == hal::TapDescription::Kind::globalExcludingProcesses ? !listed : listed;
}

void PipeWireTapRouting::consider(const PipeWireNode& node) {
    const bool want = wanted(node);
    if (want && !router.routes(node.id)) router.route(node.id, sinkSerial);
    else if (!want && router.routes(node.id)) router.release(node.id);
}

void PipeWireTapRouting::considerAll() {
    for (const PipeWireNode& node : session.registry().nodes()) consider(node);
}

void PipeWireTapRouting::onChange(PipeWireObject object, PipeWireChange change, std::uint32_t id) {
    if (object == PipeWireObject::client) {
        considerAll();
    } else if (object == PipeWireObject::node) {
        if (change == PipeWireChange::removed) router.release(id);
        else if (auto node = session.registry().node(id)) consider(*node);
    }
}

} // namespace tolvo
