#include "audio/pipewire/PipeWireTapRouting.h"

#include "audio/pipewire/PipeWireSession.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tolvo {

PipeWireTapRouting::PipeWireTapRouting(PipeWireSession& s, std::uint32_t serial, std::uint32_t node,
                                       graph::CaptureSelection::Kind k, std::set<int> p, std::set<std::string> a)
    : session(s), router(s.registry()), keptOut(s.registry()), sinkSerial(serial), sinkNode(node), kind(k),
      processes(std::move(p)), applications(std::move(a)) {}

bool PipeWireTapRouting::listed(const PipeWireNode& node, int pid) const {
    return processes.count(pid) != 0 ||
           (!applications.empty() && applications.count(session.applicationOfNode(node)) != 0);
}

bool PipeWireTapRouting::wanted(const PipeWireNode& node) const {
    if (node.mediaClass != PipeWireSession::kOutputStreamClass) return false;
    const int pid = session.processOfNode(node);
    // A stream whose process is not known yet waits for its client; ours never loop back.
    if (pid == 0 || pid == getpid()) return false;
    return kind == graph::CaptureSelection::Kind::allExcept ? !listed(node, pid) : listed(node, pid);
}

bool PipeWireTapRouting::leftAlone(const PipeWireNode& node, int pid) const {
    return kind == graph::CaptureSelection::Kind::allExcept &&
           node.mediaClass == PipeWireSession::kOutputStreamClass && pid != 0 && pid != getpid() && listed(node, pid);
}

bool PipeWireTapRouting::headsIntoTap(const PipeWireNode& node) const {
    const PipeWireRegistry& registry = session.registry();
    const std::string serial = std::to_string(sinkSerial);
    if (registry.streamTarget(node.id) == serial) return true;
    const std::vector<PipeWireLink> links = registry.links();
    return std::any_of(links.begin(), links.end(), [&](const PipeWireLink& link) {
        return link.outputNode == node.id && link.inputNode == sinkNode;
    });
}

void PipeWireTapRouting::keepOut(const PipeWireNode& node) {
    const auto kept = keptOn.find(node.id);
    if (kept == keptOn.end() && !headsIntoTap(node)) return; // where the session manager put it
    const std::optional<PipeWireNode> sink = session.defaultSink();
    if (!sink || sink->serial == 0) return;
    if (kept != keptOn.end() && kept->second == sink->serial) return;
    if (keptOut.route(node.id, sink->serial)) keptOn[node.id] = sink->serial;
}

void PipeWireTapRouting::keepOutIfLeftAlone(const PipeWireNode& node) {
    if (leftAlone(node, session.processOfNode(node))) keepOut(node);
}

void PipeWireTapRouting::stopKeepingOut(std::uint32_t stream) {
    if (keptOn.erase(stream)) keptOut.release(stream);
}

void PipeWireTapRouting::consider(const PipeWireNode& node) {
    if (wanted(node)) {
        stopKeepingOut(node.id);
        if (!router.routes(node.id)) router.route(node.id, sinkSerial);
        return;
    }
    // The session manager leaves a stream where it plays when its target is cleared: one the tap
    // had taken is then held on the default device, as one it sends into the tap is.
    if (router.routes(node.id)) router.release(node.id);
    if (leftAlone(node, session.processOfNode(node)))
        keepOut(node);
    else
        stopKeepingOut(node.id);
}

void PipeWireTapRouting::considerAll() {
    for (const PipeWireNode& node : session.registry().nodes()) consider(node);
}

void PipeWireTapRouting::releaseAll() {
    router.releaseAll();
    keptOut.releaseAll();
    keptOn.clear();
}

void PipeWireTapRouting::onChange(PipeWireObject object, PipeWireChange change, std::uint32_t id) {
    PipeWireRegistry& registry = session.registry();
    switch (object) {
    case PipeWireObject::client: considerAll(); break;
    case PipeWireObject::node:
        if (change == PipeWireChange::removed) {
            router.release(id);
            stopKeepingOut(id);
        } else if (auto node = registry.node(id)) {
            consider(*node);
        }
        break;
    case PipeWireObject::link:
        // A left-alone stream linked into the tap is moved out at once. Only those: a stream the
        // tap takes is routed on its node's and client's news alone, so that a tap handing its
        // streams to a newer one does not take them back on the news of that move.
        if (change != PipeWireChange::removed) {
            for (const PipeWireLink& link : registry.links()) {
                if (link.id != id || link.inputNode != sinkNode) continue;
                if (auto node = registry.node(link.outputNode)) keepOutIfLeftAlone(*node);
            }
        }
        break;
    case PipeWireObject::metadata:
        // A new default device for the streams held out, or a target someone else gave a stream.
        if (id == 0) {
            std::vector<std::uint32_t> kept;
            for (const auto& [stream, serial] : keptOn) kept.push_back(stream);
            for (const std::uint32_t stream : kept) {
                if (auto node = registry.node(stream)) keepOutIfLeftAlone(*node);
            }
        } else if (auto node = registry.node(id)) {
            keepOutIfLeftAlone(*node);
        }
        break;
    default: break;
    }
}

} // namespace tolvo
