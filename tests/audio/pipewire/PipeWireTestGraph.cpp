#include "PipeWireTestGraph.h"

#include <set>
#include <thread>

namespace tolvo::test {

namespace {
std::optional<PipeWireNode> streamOf(const PipeWireRegistry& registry, int pid) {
    for (const PipeWireNode& node : registry.nodes()) {
        if (node.mediaClass != "Stream/Output/Audio") continue;
        auto client = registry.client(node.clientId);
        if (client && client->processId == pid) return node;
    }
    return std::nullopt;
}
} // namespace

std::optional<PipeWireNode> PipeWireTestGraph::waitForStreamOf(const PipeWireRegistry& registry, int pid,
                                                               std::chrono::milliseconds timeout) {
    registry.waitUntil([&] { return streamOf(registry, pid).has_value(); }, timeout);
    return streamOf(registry, pid);
}

bool PipeWireTestGraph::linked(const PipeWireRegistry& registry, uint32_t from, uint32_t to) {
    for (const PipeWireLink& link : registry.links())
        if (link.outputNode == from && link.inputNode == to) return true;
    return false;
}

bool PipeWireTestGraph::waitForLinked(const PipeWireRegistry& registry, uint32_t from, uint32_t to, bool expected,
                                      std::chrono::milliseconds timeout) {
    return registry.waitUntil([&] { return linked(registry, from, to) == expected; }, timeout);
}

bool PipeWireTestGraph::waitForStreamTarget(PipeWireConnection& connection, uint32_t nodeId, bool present,
                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (PipeWireRegistry(connection).streamTarget(nodeId).has_value() == present) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool PipeWireTestGraph::anyTolvoNodeOrLink(const PipeWireRegistry& registry) {
    std::set<uint32_t> ours;
    for (const PipeWireNode& node : registry.nodes())
        if (node.description.rfind("TOLVO", 0) == 0 || node.name.rfind("tolvo", 0) == 0) ours.insert(node.id);
    for (const PipeWireLink& link : registry.links())
        if (ours.count(link.outputNode) || ours.count(link.inputNode)) return true;
    return !ours.empty();
}

} // namespace tolvo::test
