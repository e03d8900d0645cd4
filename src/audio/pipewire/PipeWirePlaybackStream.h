#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tolvo {

class PipeWireConnection;

// A planar 32-bit float stereo output stream at a given rate, left to the session manager, so it
// plays on the default sink and moves along when the default changes. The server converts the rate
// where the sink runs at another one.
class PipeWirePlaybackStream {
public:
    // Runs on the real-time data thread; fills `frames` samples of each channel, whose first reaches
    // the device at `presentationNanos` on the monotonic clock (0 when the server has not said).
    using Render = std::function<void(float* left, float* right, uint32_t frames, uint64_t presentationNanos)>;

    // Throws PipeWireError when the stream cannot be created or connected.
    PipeWirePlaybackStream(PipeWireConnection& connection, const std::string& name, uint32_t rate, Render render);
    ~PipeWirePlaybackStream();

    PipeWirePlaybackStream(const PipeWirePlaybackStream&) = delete;
    PipeWirePlaybackStream& operator=(const PipeWirePlaybackStream&) = delete;

    // Our node's id once the server knows it, else 0.
    uint32_t nodeId() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tolvo
