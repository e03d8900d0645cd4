/*
 * Answers questions about sinks, captured streams and the sound server by running a small lambda
 * on the installed graph through graph::withGraph. A failed read becomes a neutral answer such as
 * nullopt, 0, false or "Unknown", except in clientOfProcess, which throws. defaultDeviceID can
 * also hand out the read's error code, and presence() relies on that code to tell a missing device
 * from a refusal or a missing server.
 */
#include "audio/DeviceQueries.h"

#include "audio/AudioTapError.h"

#include <unistd.h>

namespace tolvo {

namespace {

// Drops the error code: the four queries built on it see only whether the sink could be read.
std::optional<graph::SinkInfo> sinkInfo(graph::NodeId device) {
    graph::Result<graph::SinkInfo> info = graph::withGraph([&](graph::AudioGraph& g) { return g.sink(device); });
    if (!info) return std::nullopt;
    return std::move(info).value();
}

// Takes a pointer to the graph's counting method, so a counter differs only in the method it
// names. A failed read counts as 0, which makes isAnyTapSourcePlaying answer false.
std::uint32_t countOf(graph::Result<std::uint32_t> (graph::AudioGraph::*question)()) {
    return graph::withGraph([&](graph::AudioGraph& g) { return (g.*question)(); }).valueOr(0);
}

} // namespace

graph::ClientId clientOfProcess(pid_t pid) {
    const graph::Result<graph::ClientId> client =
        graph::withGraph([&](graph::AudioGraph& g) { return g.clientOfProcess(pid); });
    if (!client) throw AudioTapError::osStatus("TranslatePIDToProcessObject", client.code());
    return *client;
}

std::optional<std::string> sinkName(graph::NodeId device) {
    std::optional<graph::SinkInfo> info = sinkInfo(device);
    if (!info) return std::nullopt;
    return std::move(info->name);
}

namespace OutputDevice {

std::optional<graph::NodeId> defaultDeviceID(int* failure) {
    const graph::Result<graph::NodeId> sink = graph::withGraph([](graph::AudioGraph& g) { return g.defaultSink(); });
    if (failure) *failure = sink.code();
    // A read can succeed and still give kNone; the caller then gets nullopt with `failure` at 0,
    // which presence() reports as noOutputDevice.
    if (!sink || *sink == graph::kNone) return std::nullopt;
    return *sink;
}

std::string name(graph::NodeId device) {
    std::optional<graph::SinkInfo> info = sinkInfo(device);
    return info ? std::move(info->description) : "Unknown";
}

std::optional<std::string> identity(graph::NodeId device) {
    std::optional<graph::SinkInfo> info = sinkInfo(device);
    if (!info) return std::nullopt;
    // A sink named "card" on route "speaker" becomes "card#speaker"; with an empty route it stays
    // "card".
    if (!info->route.empty()) info->name += "#" + info->route;
    return std::move(info->name);
}

std::optional<double> nominalSampleRate(graph::NodeId device) {
    const std::optional<graph::SinkInfo> info = sinkInfo(device);
    if (!info) return std::nullopt;
    return info->rate;
}

std::uint32_t pathsOffDefault() { return countOf(&graph::AudioGraph::equalizerNodesOffDefault); }

} // namespace OutputDevice

namespace AudioActivity {

bool isAnyTapSourcePlaying() { return countOf(&graph::AudioGraph::capturedStreamsPlaying) != 0; }

std::uint32_t unlinkedTapSources() { return countOf(&graph::AudioGraph::unlinkedCaptureSources); }

bool relinkTapSources() {
    return graph::withGraph([](graph::AudioGraph& g) { return g.relinkCaptureSources(); }).ok();
}

std::uint32_t strandedStreams() { return countOf(&graph::AudioGraph::strandedStreams); }

bool handStrandedStreamsToDefault() {
    return graph::withGraph([](graph::AudioGraph& g) { return g.handStrandedStreamsToDefault(); }).ok();
}

std::vector<std::string> outputApplications() {
    return graph::withGraph([](graph::AudioGraph& g) { return g.outputApplications(); })
        .valueOr(std::vector<std::string>{});
}

} // namespace AudioActivity

namespace SoundServer {

Presence presence() {
    int failure = 0;
    const std::optional<graph::NodeId> device = OutputDevice::defaultDeviceID(&failure);
    // Code 0 means the server answered, so only the device is in question here; the checks below
    // sort out failed reads.
    if (failure == 0) return device ? Presence::ready : Presence::noOutputDevice;
    if (failure == EACCES || failure == EPERM) return Presence::refused;
    // For other errors the installed graph is asked what else serves the session; with no graph
    // installed the answer is absent.
    const std::shared_ptr<graph::AudioGraph> installed = graph::installed();
    if (installed && installed->otherSoundServer() == graph::OtherSoundServer::pulseAudio) return Presence::pulseAudio;
    return Presence::absent;
}

std::string waitingDescription(Presence presence) {
    switch (presence) {
    case Presence::noOutputDevice:
        return "Waiting for an output device \u2014 PipeWire offers none (is WirePlumber running?)";
    case Presence::pulseAudio:
        return "TOLVO needs PipeWire \u2014 this session's sound server is PulseAudio";
    case Presence::absent:
        return "TOLVO needs PipeWire \u2014 no sound server runs in this session";
    case Presence::ready:
    case Presence::refused:
        break;
    }
    return {};
}

} // namespace SoundServer

} // namespace tolvo
