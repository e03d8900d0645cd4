#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tolvo {

class PipeWireConnection;
class PipeWireRegistry;

// A stereo DSP node between two other nodes, run in their graph cycle: its inputs are linked from a
// source node's ports (the tap sink's monitor), its outputs to a sink's playback ports. The session
// manager leaves such a filter alone (no media.class), so we make the links ourselves, as soon as
// our own node id and ports are known. Passive, so the chain suspends when nothing plays.
class PipeWireFilter {
public:
    // Runs on the real-time data thread once per cycle, or in slices of at most `maxFrames`, with
    // the ports' own planar buffers: one input and one output per channel (silence for an input
    // that is not linked). The inputs must not be written. `position` is the graph clock's frame
    // position of the slice's first frame: the same for every node of that graph in that cycle.
    // `rate` is the rate the cycle runs at, in Hz.
    using Process = std::function<void(float* const* inputs, float* const* outputs, uint32_t frames, uint64_t position,
                                       uint32_t rate)>;

    struct Options {
        std::string nodeName = "tolvo-output";
        std::string description = "TOLVO Output";
        uint32_t sourceNode = 0;     // whose output ports feed our inputs; 0 = none
        bool sourceIsMonitor = true; // take the source's monitor ports (a sink's view of its input)
        uint32_t sinkNode = 0;       // whose playback ports our outputs feed; 0 = none
        uint32_t maxFrames = 8192;
        uint32_t latencyFrames = 0;  // frames per cycle asked of the graph (node.latency); 0 = none
        // A filter that is not passive keeps the nodes it is linked to running, as a player does.
        bool passive = true;
        // Loop thread: the filter (re)started streaming, its graph waking perhaps at another rate.
        std::function<void()> onStreaming;
    };

    // Throws PipeWireError when the filter cannot be created or connected.
    PipeWireFilter(PipeWireConnection& connection, PipeWireRegistry& registry, Options options, Process process);
    ~PipeWireFilter();

    PipeWireFilter(const PipeWireFilter&) = delete;
    PipeWireFilter& operator=(const PipeWireFilter&) = delete;

    // Our node's id once the server knows it, else 0.
    uint32_t nodeId() const noexcept;
    // Our outputs feed `sinkNode`'s playback ports from now on, nothing torn down. While we run,
    // the links to the new sink are made first, and those to the old one go once the server runs
    // the new ones and a couple of our cycles have played through them (or after `timeout`), so
    // that every cycle plays on one or the other; idle, at once. Not on the loop thread; false
    // when the new links did not run in time (they may still come up).
    bool moveOutput(uint32_t sinkNode, std::chrono::milliseconds timeout);
    // Links made towards the source and the sink (two each when complete).
    int inputLinks() const;
    int outputLinks() const;
    // Cycles run so far.
    uint64_t cycles() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tolvo
