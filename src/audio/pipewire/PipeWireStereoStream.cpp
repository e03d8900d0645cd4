#include "audio/pipewire/PipeWireStereoStream.h"

#include "audio/pipewire/PipeWireError.h"

#include <spa/param/audio/format-utils.h>

namespace tolvo {

void connectStereoStream(pw_stream* stream, pw_direction direction, spa_audio_format format, std::uint32_t rate,
                         const std::string& name) {
    spa_audio_info_raw info{};
    info.format = format;
    info.rate = rate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const int res = pw_stream_connect(stream, direction, PW_ID_ANY,
                                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                   PW_STREAM_FLAG_MAP_BUFFERS |
                                                                   PW_STREAM_FLAG_RT_PROCESS),
                                      params, 1);
    if (res < 0) {
        pw_stream_destroy(stream);
        throw PipeWireError("Connecting the stream " + name, -res);
    }
}

} // namespace tolvo
