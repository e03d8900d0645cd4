/*
 * Builds a path in the order createTap, createNode, startProcessing, and destroyNodeAndTap takes
 * it down in reverse. The building steps reach the graph through withGraph, so having none
 * installed fails like a refused call, with EHOSTDOWN. Ids and the processing flag live with the
 * caller; nothing is kept here.
 */
#include "audio/TapPathSteps.h"

#include "audio/AudioTapError.h"
#include "runtime/MainLoop.h"

namespace tolvo::TapPathSteps {

graph::CaptureSinkId createTap(const graph::CaptureSelection& selection, Refusal refusal) {
    const graph::Result<graph::CaptureSinkId> tap =
        graph::withGraph([&](graph::AudioGraph& g) { return g.createCaptureSink(selection); });
    if (!tap && tap.error().refused() && refusal == Refusal::permissionDenied) throw AudioTapError::permissionDenied();
    if (!tap) throw AudioTapError::osStatus("AudioHardwareCreateProcessTap", tap.code());
    return *tap;
}

graph::Result<void> rewriteTap(graph::CaptureSinkId tap, const graph::CaptureSelection& selection) {
    return graph::withGraph([&](graph::AudioGraph& g) { return g.select(tap, selection); });
}

graph::EqualizerNodeId createNode(const graph::EqualizerNodeSpec& nodeRequest, const std::function<void()>& tearDown) {
    const graph::Result<graph::EqualizerNodeId> node =
        graph::withGraph([&](graph::AudioGraph& g) { return g.createEqualizerNode(nodeRequest); });
    if (!node) {
        // The error is already held in `node`, so the graph calls tearDown makes cannot change the
        // code thrown.
        tearDown();
        throw AudioTapError::osStatus("AudioHardwareCreateAggregateDevice", node.code());
    }
    return *node;
}

void startProcessing(graph::EqualizerNodeId node, graph::ProcessCallback process, bool& processing,
                     const std::function<void()>& tearDown) {
    const graph::Result<void> given =
        graph::withGraph([&](graph::AudioGraph& g) { return g.setProcess(node, std::move(process)); });
    if (!given) {
        tearDown();
        throw AudioTapError::osStatus("AudioDeviceCreateIOProcIDWithBlock", given.code());
    }
    // Set before the start is tried, so a tearDown that hands this flag to destroyNodeAndTap also
    // stops a node whose start failed.
    processing = true;
    const graph::Result<void> started = graph::withGraph([&](graph::AudioGraph& g) { return g.start(node); });
    if (!started) {
        tearDown();
        throw AudioTapError::osStatus("AudioDeviceStart", started.code());
    }
}

void destroyNodeAndTap(graph::EqualizerNodeId& node, bool& processing, graph::CaptureSinkId& tap) {
    const std::shared_ptr<graph::AudioGraph> audio = graph::installed();
    if (node != graph::kNone) {
        // Results are dropped so that one failed step does not hold up the next. The ids are
        // cleared even without a graph, so a second call does nothing.
        if (audio && processing) (void)audio->stop(node);
        if (audio) (void)audio->destroyEqualizerNode(node);
        node = graph::kNone;
    }
    processing = false;
    if (tap != graph::kNone) {
        if (audio) (void)audio->destroyCaptureSink(tap);
        tap = graph::kNone;
    }
}

void scheduleRateChecks(std::span<const std::chrono::milliseconds> delays, const std::weak_ptr<bool>& following,
                        const std::function<void()>& check) {
    for (const auto delay : delays) {
        MainLoop::current().postAfter(delay, [following, check] {
            // Looked at when the timer fires, not when it is posted: once the last owner drops
            // `following`, checks still waiting do nothing.
            if (following.lock()) check();
        });
    }
}

} // namespace tolvo::TapPathSteps
