#pragma once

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

// Whether a node of ours (named "tolvo-..." or described "TOLVO ...") or a link to one is in the graph.
bool anyTolvoNodeOrLink(const PipeWireRegistry& registry);

} // namespace PipeWireTestGraph

} // namespace tolvo::test
