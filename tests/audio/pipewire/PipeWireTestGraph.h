#pragma once

#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireRegistry.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace tolvo::test {

// Questions the system tests ask of the graph through a registry mirror.
namespace PipeWireTestGraph {

// The audio output stream of the process `pid`, once it shows up (within `timeout`).
std::optional<PipeWireNode> waitForStreamOf(const PipeWireRegistry& registry, int pid,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Whether some link runs from node `from` to node `to`.
bool linked(const PipeWireRegistry& registry, uint32_t from, uint32_t to);

// Waits until `linked` answers `expected`.
bool waitForLinked(const PipeWireRegistry& registry, uint32_t from, uint32_t to, bool expected = true,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Waits until a fresh binding of the "default" metadata shows a "target.object" for node `nodeId`
// (`present`) or none. A long-lived mirror is no witness here: the server does not forward every
// metadata change to clients bound long before, while a new binding gets the whole content.
bool waitForStreamTarget(PipeWireConnection& connection, uint32_t nodeId, bool present = true,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Whether a node of ours (named "tolvo-..." or described "TOLVO ...") or a link to one is in the graph.
bool anyTolvoNodeOrLink(const PipeWireRegistry& registry);

} // namespace PipeWireTestGraph

} // namespace tolvo::test
