#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tolvo {

class PipeWireConnection;

// Records what is played into one sink (its monitor) as interleaved 32-bit float stereo, on that
// sink's clock. It stays with that sink: if the sink goes, the stream is not moved elsewhere.
class PipeWireCaptureStream {
public:
    // Runs on the real-time data thread with each captured block, the graph's time of its cycle
    // (monotonic nanoseconds) and the rate the graph runs at (0 for either when it has not said).
    using Capture = std::function<void(const float* interleaved, uint32_t frames, uint64_t cycleNanos, uint32_t rate)>;

    // `sinkNodeName`: node.name of the sink to record. `onStreaming` runs on the loop thread each
    // time the stream's cycles (re)start, maybe at another rate. Throws PipeWireError.
    PipeWireCaptureStream(PipeWireConnection& connection, const std::string& name, const std::string& sinkNodeName,
                          uint32_t rate, Capture capture, std::function<void()> onStreaming = {});
    ~PipeWireCaptureStream();

    PipeWireCaptureStream(const PipeWireCaptureStream&) = delete;
    PipeWireCaptureStream& operator=(const PipeWireCaptureStream&) = delete;

    uint32_t nodeId() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tolvo
