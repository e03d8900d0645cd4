#pragma once

#include "audio/graph/AudioGraph.h"

#include <chrono>
#include <functional>
#include <memory>
#include <span>

// The steps both processors take alike to build and tear down their path (a capture sink and an
// equalizer node of the installed graph), on the thread that builds or tears it down. A failed step
// throws AudioTapError::osStatus with the trace's name of the step and the errno.
namespace tolvo::TapPathSteps {

// What a refused capture sink means to the path that asked for it.
enum class Refusal { permissionDenied, failure };

// Creates the capture sink. Throws AudioTapError::permissionDenied for a refusal where `refusal`
// says so.
graph::CaptureSinkId createTap(const graph::CaptureSelection& selection, Refusal refusal);

// Gives the live capture sink `selection` in place of the one it was made with.
graph::Result<void> rewriteTap(graph::CaptureSinkId tap, const graph::CaptureSelection& selection);

// Creates the equalizer node; on failure `tearDown` runs first.
graph::EqualizerNodeId createNode(const graph::EqualizerNodeSpec& nodeRequest, const std::function<void()>& tearDown);

// Gives the node its process callback and starts it. `processing` is raised as soon as the node has
// the callback; on either failure `tearDown` runs first.
void startProcessing(graph::EqualizerNodeId node, graph::ProcessCallback process, bool& processing,
                     const std::function<void()>& tearDown);

// Stops the node's callback where it has one, then destroys the node and the capture sink, each
// where it exists, and forgets them.
void destroyNodeAndTap(graph::EqualizerNodeId& node, bool& processing, graph::CaptureSinkId& tap);

// Runs `check` on the main loop after each of `delays` while `following` lives: the looks at the
// rate the path's cycles run at after they (re)started. From any thread.
void scheduleRateChecks(std::span<const std::chrono::milliseconds> delays, const std::weak_ptr<bool>& following,
                        const std::function<void()>& check);

} // namespace tolvo::TapPathSteps
