#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tolvo {

class PipeWireConnection;

// A planar 32-bit float stereo output stream at a given rate, left to the session manager, so it
// plays on the default sink and moves along when the default changes. The server converts the rate
// where the sink runs at another one. After two seconds of rendering silence, unless `keepAwake`
// holds, it sleeps (inactive, so the sink and its graph may suspend) until `wake`.
class PipeWirePlaybackStream {
public:
    // Runs on the real-time data thread; fills `frames` samples of each channel, whose first reaches
    // the device at `presentationNanos` on the monotonic clock (0 when the server has not said).
    using Render = std::function<void(float* left, float* right, uint32_t frames, uint64_t presentationNanos)>;

    // Loop thread, once a second while the output is silent: true keeps the stream awake (there may
    // be sound on its way).
    using KeepAwake = std::function<bool()>;

    // Throws PipeWireError when the stream cannot be created or connected.
    PipeWirePlaybackStream(PipeWireConnection& connection, const std::string& name, uint32_t rate, Render render,
                           KeepAwake keepAwake = {});
    ~PipeWirePlaybackStream();

    PipeWirePlaybackStream(const PipeWirePlaybackStream&) = delete;
    PipeWirePlaybackStream& operator=(const PipeWirePlaybackStream&) = delete;

    // Our node's id once the server knows it, else 0.
    uint32_t nodeId() const noexcept;

    // Loop thread, or with the loop locked: renders again if it slept; nothing if it is awake.
    void wake();
    // Loop thread, or with the loop locked.
    bool awake() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tolvo
