/*
 * Carries a one-time description of the IO buffers from the audio thread to a control thread. The
 * release store in note pairs with the acquire load in traceIfNoted, so the numbers are complete
 * when they are formatted.
 */
#include "audio/IOLayoutReport.h"

#include "diagnostics/EQLog.h"

#include <string>

namespace tolvo {

void IOLayoutReport::note(const hal::BufferList& input, const hal::BufferList& output) noexcept {
    if (!once_.tryFire()) return;
    const auto describe = [](const hal::BufferList& list) {
        const hal::AudioBuffer& first = list.buffers[0];
        return Buffers{list.numberBuffers, first.numberChannels, first.dataByteSize};
    };
    input_ = describe(input);
    output_ = describe(output);
    noted_.store(true, std::memory_order_release);
}

void IOLayoutReport::traceIfNoted() {
    // The exchange is reached after a layout was noted, so an early call does not use up the
    // single trace.
    if (!noted_.load(std::memory_order_acquire) || traced_.exchange(true)) return;
    EQLog::trace("IOProc layout — in " + std::to_string(input_.count) + " buf / " + std::to_string(input_.channels) +
                 " ch / " + std::to_string(input_.bytes) + " B, out " + std::to_string(output_.count) + " buf / " +
                 std::to_string(output_.channels) + " ch / " + std::to_string(output_.bytes) + " B");
}

} // namespace tolvo
