/*
 * Plays audio through a PipeWire stream and puts it to sleep when its output stays silent. The
 * constructor creates and connects the stream under the loop lock and starts a one-second timer.
 * From then on onProcess hands buffers to the render function on the data thread and raises an
 * atomic flag when the result is audible. onLook takes and clears that flag on the loop thread,
 * and after enough quiet looks deactivates the stream and stops the timer. A sleeping stream
 * neither renders nor looks, so it takes a call to wake() to start both again.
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
#include <cmath>
#include <ctime>

namespace tolvo {

namespace {

// Output below this (-120 dBFS) counts as silence: a filter's decaying tail need not keep the
// graph awake.
constexpr float kAudible = 1e-6f;
// Silent looks at the output, a second apart, before the stream sleeps.
constexpr int kQuietLooksBeforeSleep = 2;

// Compares the absolute peak with a strict "greater than", so an empty block counts as silent.
bool audible(const float* samples, uint32_t count) noexcept {
    float peak = 0;
    for (uint32_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak > kAudible;
}

} // namespace

struct PipeWirePlaybackStream::State {
    PipeWireConnection& connection;
    PipeWirePlaybackStream::Render render;
    PipeWirePlaybackStream::KeepAwake keepAwake;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // Written by the state callback and read from whichever thread calls nodeId(); 0 stands for
    // "no node".
    std::atomic<uint32_t> nodeId{0};
    // The data thread's: a cycle rendered sound since the last look.
    std::atomic<bool> heard{false};
    // The loop thread's.
    spa_source* sleepTimer = nullptr;
    bool awake = true;
    int quietLooks = 0;

    State(PipeWireConnection& c, PipeWirePlaybackStream::Render r, PipeWirePlaybackStream::KeepAwake k)
        : connection(c), render(std::move(r)), keepAwake(std::move(k)) {}

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* s = static_cast<State*>(data);
        uint32_t id = pw_stream_get_node_id(s->stream);
        s->nodeId = (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED || id == SPA_ID_INVALID) ? 0 : id;
    }

    // When the next frame rendered now reaches the device, from the graph's report of this cycle:
    // its time, the path's delay and what is queued ahead in the stream. 0 when there is no report.
    static uint64_t presentationNanos(pw_stream* stream) noexcept {
        // For example 480 ticks ahead at a rate of 1/48000 add 480 * 1'000'000'000 / 48000 =
        // 10'000'000 ns to the report's time. Multiplying before dividing keeps the fraction of a
        // second.
        pw_time time{};
        if (pw_stream_get_time_n(stream, &time, sizeof time) < 0 || time.now <= 0 || time.rate.denom == 0) return 0;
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
            // Two planes of 8192 bytes hold 2048 frames; a request for 1024 lowers that to 1024,
            // while a request of 0 leaves the full capacity.
            uint32_t frames = std::min(buffer->datas[0].maxsize, buffer->datas[1].maxsize) / sizeof(float);
            if (b->requested) frames = std::min<uint32_t>(frames, b->requested);
            auto* left = static_cast<float*>(buffer->datas[0].data);
            auto* right = static_cast<float*>(buffer->datas[1].data);
            s->render(left, right, frames, presentationNanos(s->stream));
            // Set but never cleared here, so a silent cycle cannot wipe out sound from earlier in
            // the same second. Relaxed order is enough because the flag publishes no other data.
            if (audible(left, frames) || audible(right, frames)) s->heard.store(true, std::memory_order_relaxed);
            for (int c = 0; c < 2; ++c) {
                buffer->datas[c].chunk->offset = 0;
                buffer->datas[c].chunk->stride = sizeof(float);
                buffer->datas[c].chunk->size = frames * sizeof(float);
            }
            b->size = frames; // so that the stream's time report counts what is queued in frames
        }
        // Reached even when the planes were unusable: a dequeued buffer has to go back to the
        // stream.
        pw_stream_queue_buffer(s->stream, b);
    }

    // Loop thread, once a second while awake.
    static void onLook(void* data, uint64_t) {
        auto* s = static_cast<State*>(data);
        // The exchange consumes the flag, so each look judges the time since the last one.
        // keepAwake is asked only when nothing was heard.
        if (s->heard.exchange(false, std::memory_order_relaxed) || (s->keepAwake && s->keepAwake())) {
            s->quietLooks = 0;
            return;
        }
        if (++s->quietLooks < kQuietLooksBeforeSleep) return;
        s->awake = false;
        pw_stream_set_active(s->stream, false);
        s->arm(false);
    }

    // A first expiry and an interval of one second make the timer repeat; zeros disarm it but keep
    // the source for the next wake().
    void arm(bool on) {
        timespec value{on ? 1 : 0, 0}, interval{on ? 1 : 0, 0};
        pw_loop_update_timer(pw_thread_loop_get_loop(connection.loop()), sleepTimer, &value, &interval, false);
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
                                               Render render, KeepAwake keepAwake)
    : state_(std::make_unique<State>(connection, std::move(render), std::move(keepAwake))) {
    State& s = *state_;
    PipeWireConnection::Lock lock(connection);
    s.stream = pw_stream_new(connection.core(), name.c_str(),
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                               PW_KEY_NODE_DESCRIPTION, name.c_str(),
                                               PW_KEY_NODE_GROUP, kBufferedPathNodeGroup, nullptr));
    if (!s.stream) throw PipeWireError("Creating the stream " + name, errno ? errno : EIO);
    // Added before connecting, so that the first state changes are seen. State lives on the heap,
    // which keeps the hook and data pointer at a fixed address.
    pw_stream_add_listener(s.stream, &s.listener, &State::events, &s);

    connectStereoStream(s.stream, PW_DIRECTION_OUTPUT, SPA_AUDIO_FORMAT_F32P, rate, name);
    s.sleepTimer = pw_loop_add_timer(pw_thread_loop_get_loop(connection.loop()), &State::onLook, &s);
    // Without a timer the stream still plays, but it never goes to sleep.
    if (s.sleepTimer) s.arm(true);
}

PipeWirePlaybackStream::~PipeWirePlaybackStream() {
    PipeWireConnection::Lock lock(state_->connection);
    // The timer goes first, since its callback uses the stream.
    if (state_->sleepTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(state_->connection.loop()), state_->sleepTimer);
    pw_stream_destroy(state_->stream);
}

void PipeWirePlaybackStream::wake() {
    State& s = *state_;
    if (s.awake) return;
    s.awake = true;
    // Grants the full count of quiet looks again before the next sleep.
    s.quietLooks = 0;
    pw_stream_set_active(s.stream, true);
    if (s.sleepTimer) s.arm(true);
}

bool PipeWirePlaybackStream::awake() const noexcept { return state_->awake; }

uint32_t PipeWirePlaybackStream::nodeId() const noexcept { return state_->nodeId; }

} // namespace tolvo
