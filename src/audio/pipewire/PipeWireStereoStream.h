#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <cstdint>
#include <string>

namespace tolvo {

// node.group of the buffered path's capture and playback streams: one driver runs both, so that
// their passive links let the graph sleep when nothing plays and wake it all when something does.
inline constexpr const char* kBufferedPathNodeGroup = "tolvo-buffered-path";

// Connects a new stream as 32-bit float stereo (FL, FR) at `rate`, in the given sample layout,
// processed on the real-time data thread. On failure the stream is destroyed and PipeWireError
// thrown. Call with the loop lock held.
void connectStereoStream(pw_stream* stream, pw_direction direction, spa_audio_format format, std::uint32_t rate,
                         const std::string& name);

} // namespace tolvo
