#pragma once

#include <cstdint>
#include <functional>

namespace tolvo::graph {

// One side of a cycle's audio, in the buffers the graph hands over: `count` buffers of
// `channelsEach` interleaved 32-bit float channels and `frames` frames each. A filter's ports are
// planar (one channel per buffer); a capture stream's buffer is interleaved. No buffers: no side.
struct AudioBuffers {
    float* const* data = nullptr;
    std::uint32_t count = 0;
    std::uint32_t channelsEach = 0;
    std::uint32_t frames = 0;
};

// The cycle a process callback runs in: the graph clock's frame position of its first frame (the
// same for every node of that graph in that cycle), the rate it runs at (0: not told), and when it
// began, in monotonic nanoseconds (0: not told).
struct Cycle {
    std::uint64_t position = 0;
    double rate = 0;
    std::uint64_t hostTime = 0;
};

// Runs on the graph's real-time data thread once per cycle with the node's own buffers, which it
// may process in place: it must not allocate, take a lock another thread may hold for long, or
// make system calls.
using ProcessCallback = std::function<void(const Cycle& cycle, const AudioBuffers& input, const AudioBuffers& output)>;

} // namespace tolvo::graph
