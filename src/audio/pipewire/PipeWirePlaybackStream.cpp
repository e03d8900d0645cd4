/*
 * Plays rendered audio through a PipeWire stream. The constructor creates the stream, registers
 * the callbacks and connects it, all under the connection's lock; from then on the server drives
 * it. Each process cycle takes one buffer, lets the render function fill both planes and hands the
 * buffer back. The state callback publishes the node id through an atomic, which nodeId() reads
 * without the lock.
 */
#include "audio/pipewire/PipeWirePlaybackStream.h"

#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireError.h"
#include "audio/pipewire/PipeWireStereoStream.h"
#include "runtime/Denormals.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace tolvo {

struct PipeWirePlaybackStream::State {
    PipeWireConnection& connection;
    PipeWirePlaybackStream::Render render;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::atomic<uint32_t> nodeId{0};

    State(PipeWireConnection& c, PipeWirePlaybackStream::Render r) : connection(c), render(std::move(r)) {}

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* s = static_cast<State*>(data);
        uint32_t id = pw_stream_get_node_id(s->stream);
        // The id is SPA_ID_INVALID until the server has bound the node, and a failed or
        // unconnected stream has no usable one; each case becomes 0, which readers take as
        // unknown.
        s->nodeId = (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED || id == SPA_ID_INVALID) ? 0 : id;
    }

    // When the next frame rendered now reaches the device, from the graph's report of this cycle:
    // its time, the path's delay and what is queued ahead in the stream. 0 when there is no report.
    static uint64_t presentationNanos(pw_stream* stream) noexcept {
        pw_time time{};
        if (pw_stream_get_time_n(stream, &time, sizeof time) < 0 || time.now <= 0 || time.rate.denom == 0) return 0;
        // Ticks count in units of rate.num / rate.denom seconds, so a delay of 1024 at 1/48000
        // with nothing queued adds 21,333,333 ns to time.now. Multiplying before dividing keeps
        // the fraction that integer division would drop.
        const int64_t ticks = time.delay + static_cast<int64_t>(time.queued + time.buffered);
        return static_cast<uint64_t>(time.now + ticks * 1'000'000'000LL * time.rate.num / time.rate.denom);
    }

    // Real-time data thread.
    static void onProcess(void* data) {
        flushDenormals();
        auto* s = static_cast<State*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
        if (!b) return;
        spa_buffer* buffer = b->buffer;
        if (buffer->n_datas >= 2 && buffer->datas[0].data && buffer->datas[1].data) {
            // maxsize is in bytes: planes of 8192 bytes hold 2048 frames, and a request for 1024
            // cuts that to 1024. A request of 0 is no hint, so the whole buffer is filled.
            uint32_t frames = std::min(buffer->datas[0].maxsize, buffer->datas[1].maxsize) / sizeof(float);
            if (b->requested) frames = std::min<uint32_t>(frames, b->requested);
            s->render(static_cast<float*>(buffer->datas[0].data), static_cast<float*>(buffer->datas[1].data), frames,
                      presentationNanos(s->stream));
            for (int c = 0; c < 2; ++c) {
                buffer->datas[c].chunk->offset = 0;
                buffer->datas[c].chunk->stride = sizeof(float);
                buffer->datas[c].chunk->size = frames * sizeof(float);
            }
            b->size = frames; // so that the stream's time report counts what is queued in frames
        }
        // Also reached when the planes were unusable: a dequeued buffer must go back, or the
        // stream would run out of them.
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

PipeWirePlaybackStream::PipeWirePlaybackStream(PipeWireConnection& connection, const std::string& name, uint32_t rate,
                                               Render render)
    : state_(std::make_unique<State>(connection, std::move(render))) {
    State& s = *state_;
    PipeWireConnection::Lock lock(connection);
    s.stream = pw_stream_new(connection.core(), name.c_str(),
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                               PW_KEY_NODE_DESCRIPTION, name.c_str(), nullptr));
    if (!s.stream) throw PipeWireError("Creating the stream " + name, errno ? errno : EIO);
    pw_stream_add_listener(s.stream, &s.listener, &State::events, &s);

    connectStereoStream(s.stream, PW_DIRECTION_OUTPUT, SPA_AUDIO_FORMAT_F32P, rate, name);
}

PipeWirePlaybackStream::~PipeWirePlaybackStream() {
    // The stream goes here, before state_ is freed, because its callbacks hold a pointer to the
    // State.
    PipeWireConnection::Lock lock(state_->connection);
    pw_stream_destroy(state_->stream);
}

uint32_t PipeWirePlaybackStream::nodeId() const noexcept { return state_->nodeId; }

} // namespace tolvo
