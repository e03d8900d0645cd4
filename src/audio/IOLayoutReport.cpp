#include "audio/IOLayoutReport.h"

#include "diagnostics/EQLog.h"

#include <string>

namespace tolvo {

namespace {

std::string describe(std::uint32_t count, std::uint32_t channels, std::uint32_t bytes) {
    return std::to_string(count) + " buf / " + std::to_string(channels) + " ch / " + std::to_string(bytes) + " B";
}

} // namespace

void IOLayoutReport::note(const hal::BufferList& input, const hal::BufferList& output) noexcept {
    if (noted_.load(std::memory_order_relaxed)) return;
    input_ = {input.numberBuffers, input.buffers[0].numberChannels, input.buffers[0].dataByteSize};
    output_ = {output.numberBuffers, output.buffers[0].numberChannels, output.buffers[0].dataByteSize};
    noted_.store(true, std::memory_order_release);
}

void IOLayoutReport::traceIfNoted() {
    if (!noted_.load(std::memory_order_acquire) || traced_.exchange(true, std::memory_order_relaxed)) return;
    EQLog::trace("IOProc layout — in " + describe(input_.count, input_.channels, input_.bytes) + ", out " +
                 describe(output_.count, output_.channels, output_.bytes));
}

} // namespace tolvo
