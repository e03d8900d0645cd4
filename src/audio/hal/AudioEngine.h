#pragma once

#include "audio/hal/AudioHardwareTypes.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace tolvo::hal {

// The engine's own start failure, passed on unchanged by the buffered processor.
class EngineError : public std::runtime_error {
public:
    EngineError(const std::string& what, Status status) : std::runtime_error(what), status_(status) {}
    Status status() const noexcept { return status_; }

private:
    Status status_;
};

// A render callback of a planar source node: fill `frames` frames into the list's buffers (one
// per channel). `time.hostTime` is when the first of them reaches the device, in monotonic
// nanoseconds (0 when the engine cannot tell). Runs on the engine's real-time render thread; must
// not allocate or block.
using RenderBlock =
    std::function<Status(bool& isSilence, const TimeStamp& time, std::uint32_t frames, BufferList& output)>;

// An audio engine: one planar 32-bit float source node feeding the main mixer, played on the
// system's default output device (and following it when it changes, converting rates as needed).
class AudioEngine {
public:
    using ObserverToken = std::uint64_t; // 0 is none

    virtual ~AudioEngine() = default;

    // Attaches a source node with the given rate and channel count (not interleaved) and connects it
    // to the main mixer with the same format. At most one node; main thread.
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

} // namespace tolvo::hal
