/*
 * Runs a stereo callback as a node of the server's graph and links it between a source node and a
 * sink. Control comes on the loop thread, where the first state change that brings a node id makes
 * the links. Audio comes on the data thread, where each cycle is cut into slices for the callback.
 * Other threads follow both through the atomics `nodeId` and `cycles`, while the sink option and
 * the output linker are replaced under the loop lock. moveOutput() builds a second set of output
 * links beside the first and lets the cycle counter decide when the first may go.
 */
#include "audio/pipewire/PipeWireFilter.h"

#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireError.h"
#include "audio/pipewire/PipeWirePortLinker.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "runtime/Denormals.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tolvo {

namespace {
constexpr int channels = 2;
constexpr std::array<const char*, channels> channelNames{"FL", "FR"};
constexpr uint64_t kCyclesOnBoth = 2; // cycles a moved output plays on both sinks

// Lives in memory the filter allocates with the port and frees with it. Its address is also the
// handle by which libpipewire knows the port.
struct PortData {
    int channel;
};
} // namespace

// The filter's callbacks get this object's address as their data, so it stays at one place on the
// heap until the filter is destroyed.
struct PipeWireFilter::State {
    PipeWireConnection& connection;
    PipeWireRegistry& registry;
    PipeWireFilter::Options options;
    PipeWireFilter::Process process;
    pw_filter* filter = nullptr;
    spa_hook listener{};
    std::array<PortData*, channels> inputs{};
    std::array<PortData*, channels> outputs{};
    PipeWirePortLinker inputLinker;
    std::unique_ptr<PipeWirePortLinker> outputLinker; // replaced when the output moves
    std::atomic<uint32_t> nodeId{0};
    std::atomic<uint64_t> cycles{0}; // cycles begun so far
    // Preallocated planes standing in for a port without a buffer: silence in, ignored out.
    std::vector<float> silence;
    std::vector<float> discarded;

    // `options` is declared before the linkers and the planes, so it is already filled when they
    // read `passive` and `maxFrames` from it; `o` has been moved from by then.
    State(PipeWireConnection& c, PipeWireRegistry& r, PipeWireFilter::Options o, PipeWireFilter::Process p)
        : connection(c),
          registry(r),
          options(std::move(o)),
          process(std::move(p)),
          inputLinker(c, r, options.passive),
          outputLinker(std::make_unique<PipeWirePortLinker>(c, r, options.passive)),
          silence(options.maxFrames),
          discarded(options.maxFrames) {}

    // Loop thread. The node id appears with the first state change after connecting; the links
    // can only be asked for from then on.
    static void onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
        auto* s = static_cast<State*>(data);
        if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) {
            // Forgetting the id makes a later state change link again, even if the server hands
            // out the same number.
            s->nodeId = 0;
            return;
        }
        if (state == PW_FILTER_STATE_STREAMING && s->options.onStreaming) s->options.onStreaming();
        uint32_t id = pw_filter_get_node_id(s->filter);
        // Pausing and resuming bring further state changes with the same id; returning here keeps
        // them from making the links again.
        if (id == SPA_ID_INVALID || id == s->nodeId) return;
        s->nodeId = id;
        if (s->options.sourceNode) s->inputLinker.connect(s->options.sourceNode, s->options.sourceIsMonitor, id);
        if (s->options.sinkNode) s->outputLinker->connect(id, false, s->options.sinkNode);
    }

    // Real-time data thread: no allocation, no lock, no system call.
    static void onProcess(void* data, spa_io_position* position) {
        flushDenormals();
        auto* s = static_cast<State*>(data);
        if (!position) return; // not scheduled in a graph yet
        s->cycles.fetch_add(1, std::memory_order_relaxed);
        const uint32_t frames = position->clock.duration;
        std::array<float*, channels> in{};
        std::array<float*, channels> out{};
        // A port without a buffer gives null here, which the slices below replace.
        for (int c = 0; c < channels; ++c) {
            in[c] = static_cast<float*>(pw_filter_get_dsp_buffer(s->inputs[c], frames));
            out[c] = static_cast<float*>(pw_filter_get_dsp_buffer(s->outputs[c], frames));
        }
        for (uint32_t done = 0; done < frames;) {
            // `silence` and `discarded` hold `maxFrames` samples, so no slice may be longer. With
            // 8192, a cycle of 20000 frames runs as 8192, 8192 and 3616, at clock positions +0,
            // +8192 and +16384.
            const uint32_t n = std::min(frames - done, s->options.maxFrames);
            std::array<float*, channels> sliceIn{};
            std::array<float*, channels> sliceOut{};
            for (int c = 0; c < channels; ++c) {
                sliceIn[c] = in[c] ? in[c] + done : s->silence.data();
                sliceOut[c] = out[c] ? out[c] + done : s->discarded.data();
            }
            s->process(sliceIn.data(), sliceOut.data(), n, position->clock.position + done, position->clock.rate.denom);
            done += n;
        }
    }

    // Static, because the listener keeps a pointer to the table rather than a copy. Events left
    // null are not delivered.
    static constexpr pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.state_changed = onStateChanged;
        e.process = onProcess;
        return e;
    }();

    // Adds one mono port, so the callback gets planar buffers. Channel 0 as an input is named
    // "input_FL" and carries the channel tag "FL". Null when libpipewire refuses the port.
    PortData* addPort(pw_direction direction, int channel) {
        const std::string name = std::string(direction == PW_DIRECTION_INPUT ? "input_" : "output_") + channelNames[channel];
        auto* port = static_cast<PortData*>(pw_filter_add_port(
            filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(PortData),
            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME, name.c_str(),
                              PW_KEY_AUDIO_CHANNEL, channelNames[channel], nullptr),
            nullptr, 0));
        if (port) port->channel = channel;
        return port;
    }
};

PipeWireFilter::PipeWireFilter(PipeWireConnection& connection, PipeWireRegistry& registry, Options options, Process process)
    : state_(std::make_unique<State>(connection, registry, std::move(options), std::move(process))) {
    State& s = *state_;
    // With 0 the slices in onProcess would be empty and its loop would never end.
    if (s.options.maxFrames == 0) throw PipeWireError("Creating the filter " + s.options.nodeName, EINVAL);
    PipeWireConnection::Lock lock(connection);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter",
                                             PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME, s.options.nodeName.c_str(),
                                             PW_KEY_NODE_DESCRIPTION, s.options.description.c_str(),
                                             PW_KEY_NODE_PASSIVE, s.options.passive ? "true" : "false", nullptr);
    // Stated against 48 kHz; the server scales the request to the graph's rate.
    if (s.options.latencyFrames != 0) pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/48000", s.options.latencyFrames);
    // Takes ownership of `props`, also when it fails, so they are not freed here.
    s.filter = pw_filter_new(connection.core(), s.options.description.c_str(), props);
    if (!s.filter) throw PipeWireError("Creating the filter " + s.options.nodeName, errno ? errno : EIO);
    pw_filter_add_listener(s.filter, &s.listener, &State::events, &s);
    for (int c = 0; c < channels; ++c) {
        s.inputs[c] = s.addPort(PW_DIRECTION_INPUT, c);
        s.outputs[c] = s.addPort(PW_DIRECTION_OUTPUT, c);
        if (!s.inputs[c] || !s.outputs[c]) {
            // The destructor does not run for an object whose constructor throws, so each failure
            // from here on destroys the filter itself.
            pw_filter_destroy(s.filter);
            throw PipeWireError("Adding the ports of " + s.options.nodeName, errno ? errno : EIO);
        }
    }
    if (int res = pw_filter_connect(s.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0); res < 0) {
        pw_filter_destroy(s.filter);
        // libpipewire returns negative errno values, while PipeWireError carries positive ones.
        throw PipeWireError("Connecting the filter " + s.options.nodeName, -res);
    }
}

// The links go before the node they are attached to. The lock is a local, so it is released before
// `state_` and its linkers are destroyed.
PipeWireFilter::~PipeWireFilter() {
    PipeWireConnection::Lock lock(state_->connection);
    state_->inputLinker.disconnect();
    state_->outputLinker->disconnect();
    // Destroying the filter stops its data-thread callbacks before it returns.
    pw_filter_destroy(state_->filter);
}

uint32_t PipeWireFilter::nodeId() const noexcept { return state_->nodeId; }
int PipeWireFilter::inputLinks() const { return state_->inputLinker.linkCount(); }
int PipeWireFilter::outputLinks() const { return state_->outputLinker->linkCount(); }
uint64_t PipeWireFilter::cycles() const noexcept { return state_->cycles.load(std::memory_order_relaxed); }

bool PipeWireFilter::moveOutput(uint32_t sinkNode, std::chrono::milliseconds timeout) {
    State& s = *state_;
    auto linker = std::make_unique<PipeWirePortLinker>(s.connection, s.registry, s.options.passive);
    uint32_t node = 0;
    {
        // onStateChanged runs with this lock held. Either it has already published the id and we
        // link below, or it comes later and reads the new `sinkNode`; a move can't fall between
        // the two.
        PipeWireConnection::Lock lock(s.connection);
        s.options.sinkNode = sinkNode; // where a node id that comes later links to
        node = s.nodeId;
        if (node == 0) {
            // The fresh linker takes the place of the old one for onStateChanged to connect; links
            // left from an earlier node id go with the old one.
            std::swap(s.outputLinker, linker);
        } else {
            linker->connect(node, false, sinkNode);
        }
    }
    if (node == 0) return true; // linked there as soon as the node is known
    // Idle, the graph runs no link, and nothing is heard that could drop out.
    const std::optional<PipeWireNode> ours = s.registry.node(node);
    // Stays true for an idle node, which skips both waits and swaps at once.
    bool running = true;
    if (ours && ours->running) {
        // The first cycle a sink takes through new links it plays as silence: both sinks play a
        // couple of our cycles before the old one lets go.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Waits without the loop lock, since the registry's events need the loop thread to get
        // through. Both channels must be active: one live link out of two would leave a side
        // silent.
        running = s.registry.waitUntil(
            [&] {
                int active = 0;
                for (const PipeWireLink& link : s.registry.links())
                    if (link.outputNode == node && link.inputNode == sinkNode && link.active) ++active;
                return active >= channels;
            },
            timeout);
        // The counter rises as a cycle begins. Read as 1000, it lets go at 1002, when cycle 1001
        // has run from start to end with the new links active.
        const uint64_t from = s.cycles.load(std::memory_order_relaxed);
        while (running && s.cycles.load(std::memory_order_relaxed) < from + kCyclesOnBoth) {
            // Both waits share one timeout: of 500 ms, links that take 480 ms to become active
            // leave 20 ms for the cycles. This also ends the loop when the graph stops and the
            // counter stands still.
            if (std::chrono::steady_clock::now() >= deadline) running = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    {
        // Done after a timeout too: the node then keeps only the new links, and the caller learns
        // of the delay from the result.
        PipeWireConnection::Lock lock(s.connection);
        std::swap(s.outputLinker, linker);
    }
    return running; // the old links go with `linker`
}

} // namespace tolvo
