#pragma once

#include "audio/graph/AudioBuffers.h"

#include <atomic>
#include <cstdint>

namespace tolvo {

// The buffer layout the process callback met on its first cycle, handed to a control thread that traces
// it: the audio thread only stores six numbers and raises a flag; the line is formatted and written
// where allocating and talking to the journal are allowed.
class IOLayoutReport {
public:
    // Real time, one thread: the first call keeps the layout; later ones only read the flag.
    void note(const graph::AudioBuffers& input, const graph::AudioBuffers& output) noexcept;
    // Control, any thread: traces "IOProc layout — ..." once, as soon as a layout was noted.
    void traceIfNoted();

private:
    struct Buffers {
        std::uint32_t count = 0;
        std::uint32_t channels = 0;
        std::uint32_t bytes = 0;
    };

    // Written once before `noted_` is raised (release), read only after it was seen (acquire).
    Buffers input_;
    Buffers output_;
    std::atomic<bool> noted_{false};
    std::atomic<bool> traced_{false};
};

} // namespace tolvo
