#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <cstdint>
#include <string>

namespace tolvo {

// Connects a new stream as 32-bit float stereo (FL, FR) at `rate`, in the given sample layout,
// processed on the real-time data thread. On failure the stream is destroyed and PipeWireError
// thrown. Call with the loop lock held.
void connectStereoStream(pw_stream* stream, pw_direction direction, spa_audio_format format, std::uint32_t rate,
                         const std::string& name);

} // namespace tolvo
