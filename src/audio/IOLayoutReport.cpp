/*
 * Carries the first buffer layout from the audio thread to a control thread through two atomic
 * flags.
 */
#include "audio/IOLayoutReport.h"

#include "diagnostics/EQLog.h"

#include <string>

namespace tolvo {

namespace {

std::string describe(std::uint32_t count, std::uint32_t channels, std::uint32_t bytes) {
    return std::to_string(count) + " buf / " + std::to_string(channels) + " ch / " + std::to_string(bytes) + " B";
}

} // namespace

void IOLayoutReport::note(const graph::AudioBuffers& input, const graph::AudioBuffers& output) noexcept {
    if (noted_.load(std::memory_order_relaxed)) return;
    const auto bytes = [](const graph::AudioBuffers& side) {
        // Size of one buffer, not of the whole side: 1024 frames of 1 channel give 1024 * 1 * 4 =
        // 4096 bytes, whatever the count.
        return static_cast<std::uint32_t>(side.frames * side.channelsEach * sizeof(float));
    };
    input_ = {input.count, input.channelsEach, bytes(input)};
    output_ = {output.count, output.channelsEach, bytes(output)};
    noted_.store(true, std::memory_order_release);
}

void IOLayoutReport::traceIfNoted() {
    // noted_ is tested first so that an early call does not use up the single trace; exchange lets
    // one of several racing callers through.
    if (!noted_.load(std::memory_order_acquire) || traced_.exchange(true, std::memory_order_relaxed)) return;
    EQLog::trace("IOProc layout — in " + describe(input_.count, input_.channels, input_.bytes) + ", out " +
                 describe(output_.count, output_.channels, output_.bytes));
}

} // namespace tolvo
