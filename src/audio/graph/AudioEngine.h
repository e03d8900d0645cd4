#pragma once

#include "audio/graph/AudioBuffers.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace tolvo::graph {

// The engine's own start failure, with the errno it failed with; passed on unchanged by the
// buffered processor.
class EngineError : public std::runtime_error {
public:
    EngineError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// When a rendered block plays: `sampleTime` frames since the engine started, and `hostTime` when
// its first frame reaches the device, in monotonic nanoseconds (0 when the engine cannot tell).
struct RenderTime {
    double sampleTime = 0;
    std::uint64_t hostTime = 0;
};

// A render callback of a planar source node: fill `frames` frames into the output's buffers (one
// per channel); answers 0, or an errno to give up the block. Runs on the engine's real-time render
// thread; must not allocate or block.
using RenderBlock =
    std::function<int(bool& isSilence, const RenderTime& time, std::uint32_t frames, const AudioBuffers& output)>;

// An audio engine: one planar 32-bit float source node played on the default sink (and following
// it when it changes, converting rates as needed).
class AudioEngine {
public:
    using ObserverToken = std::uint64_t; // 0 is none

    virtual ~AudioEngine() = default;

    // Attaches a source node with the given rate and channel count. At most one node; main thread.
    virtual void attachSourceNode(double sampleRate, std::uint32_t channels, RenderBlock render) = 0;
    // Throws EngineError when the engine cannot run.
    virtual void start() = 0;
    // Returns once no render callback runs any more.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    // The configuration-change notification, delivered on the main loop. An observer removed
    // before a queued notification runs does not see it.
    virtual ObserverToken addConfigurationChangeObserver(std::function<void()> observer) = 0;
    virtual void removeConfigurationChangeObserver(ObserverToken token) = 0;
};

} // namespace tolvo::graph
