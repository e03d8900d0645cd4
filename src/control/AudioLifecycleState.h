#pragma once

#include <string_view>

namespace tolvo {

// Where the audio path is in its life. The tags are stable: 0 inactive … 6 recovering.
enum class AudioLifecycleState {
    inactive,   // stopped; the initial state
    starting,   // a start is in progress
    running,    // the last start succeeded
    stopping,   // a stop is in progress
    failed,     // the last start failed, or recovery gave up
    sleeping,   // stopped for the machine's sleep while the user wants audio on
    recovering, // a recovery (stop, then start with retries) is in progress
};

// The case name ("inactive", "starting", …), as states are written in the trace log.
std::string_view rawValue(AudioLifecycleState state) noexcept;

} // namespace tolvo
