#include "audio/pipewire/PipeWireCaptureStream.h"

#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireError.h"
#include "audio/pipewire/PipeWireStereoStream.h"
#include "runtime/Denormals.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace tolvo {

struct PipeWireCaptureStream::State {
    PipeWireConnection& connection;
    PipeWireCaptureStream::Capture capture;
    std::function<void()> onStreaming;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::atomic<uint32_t> nodeId{0};

    State(PipeWireConnection& c, PipeWireCaptureStream::Capture cb, std::function<void()> streaming)
        : connection(c), capture(std::move(cb)), onStreaming(std::move(streaming)) {}

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* s = static_cast<State*>(data);
        uint32_t id = pw_stream_get_node_id(s->stream);
        s->nodeId = (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED || id == SPA_ID_INVALID) ? 0 : id;
        if (state == PW_STREAM_STATE_STREAMING && s->onStreaming) s->onStreaming();
    }

    // Real-time data thread.
    static void onProcess(void* data) {
        flushDenormals();
        auto* s = static_cast<State*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
        if (!b) return;
        const spa_data& d = b->buffer->datas[0];
        if (b->buffer->n_datas >= 1 && d.data && d.chunk) {
            const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            const uint32_t frames = size / (2 * sizeof(float));
            pw_time time{};
            const bool timed = pw_stream_get_time_n(s->stream, &time, sizeof time) == 0 && time.now > 0;
            const uint32_t rate = timed && time.rate.num == 1 ? time.rate.denom : 0;
            if (frames > 0)
                s->capture(reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset), frames,
                           timed ? static_cast<uint64_t>(time.now) : 0, rate);
        }
        pw_stream_queue_buffer(s->stream, b);
    }

    static constexpr pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.process = onProcess;
        return e;
    }();
};

PipeWireCaptureStream::PipeWireCaptureStream(PipeWireConnection& connection, const std::string& name,
                                             const std::string& sinkNodeName, uint32_t rate, Capture capture,
                                             std::function<void()> onStreaming)
    : state_(std::make_unique<State>(connection, std::move(capture), std::move(onStreaming))) {
    State& s = *state_;
    PipeWireConnection::Lock lock(connection);
    s.stream = pw_stream_new(connection.core(), name.c_str(),
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_NODE_DESCRIPTION, name.c_str(),
                                               PW_KEY_TARGET_OBJECT, sinkNodeName.c_str(),
                                               PW_KEY_STREAM_CAPTURE_SINK, "true",
                                               PW_KEY_NODE_DONT_RECONNECT, "true",
                                               PW_KEY_NODE_PASSIVE, "true",
                                               PW_KEY_NODE_GROUP, kBufferedPathNodeGroup, nullptr));
    if (!s.stream) throw PipeWireError("Creating the stream " + name, errno ? errno : EIO);
    pw_stream_add_listener(s.stream, &s.listener, &State::events, &s);

    connectStereoStream(s.stream, PW_DIRECTION_INPUT, SPA_AUDIO_FORMAT_F32, rate, name);
}

PipeWireCaptureStream::~PipeWireCaptureStream() {
    PipeWireConnection::Lock lock(state_->connection);
    pw_stream_destroy(state_->stream);
}

uint32_t PipeWireCaptureStream::nodeId() const noexcept { return state_->nodeId; }

} // namespace tolvo
