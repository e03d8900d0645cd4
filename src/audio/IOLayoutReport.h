#pragma once

#include "audio/LogOnce.h"
#include "audio/hal/AudioHardwareTypes.h"

#include <atomic>
#include <cstdint>

namespace tolvo {

// The buffer layout the IO callback met on its first cycle, handed over to a control thread that
// traces it: the audio thread only stores six numbers behind a one-shot latch; the line is
// formatted and written elsewhere, where allocating and talking to the journal are allowed.
class IOLayoutReport {
public:
    // Real time: the first call keeps the layout; later ones do nothing.
    void note(const hal::BufferList& input, const hal::BufferList& output) noexcept;
    // Control: traces "IOProc layout — ..." once, as soon as a layout was noted.
    void traceIfNoted();

private:
    struct Buffers {
        std::uint32_t count = 0;
        std::uint32_t channels = 0;
        std::uint32_t bytes = 0;
    };

    LogOnce once_;
    Buffers input_;
    Buffers output_;
    std::atomic<bool> noted_{false}; // published after the two above
    std::atomic<bool> traced_{false};
};

} // namespace tolvo
