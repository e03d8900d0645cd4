#pragma once

#include "audio/graph/AudioGraph.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tolvo {

class SerialQueue;

// The two subscriptions a running audio path holds: the graph's rate moving away from the rate the
// path was built for, and the default sink changing from the one it plays on. Either one traces
// why and posts its request to the main loop: a rebuild, or for the sink, the move of the path
// where it has one. They run on a private serial queue. install and remove run one at a time, on
// any thread but that queue.
class OutputDeviceListeners {
public:
    OutputDeviceListeners() = default;
    ~OutputDeviceListeners();
    OutputDeviceListeners(const OutputDeviceListeners&) = delete;
    OutputDeviceListeners& operator=(const OutputDeviceListeners&) = delete;

    // Default-sink changes up to the monotonic time `ignoreDeviceChangesUntil` are not acted on
    // then (none: from the start on, every change counts); the default sink is looked at again
    // when that time has passed. A default sink other than `startedDevice` posts `requestMove`, or
    // without one `requestRebuild`.
    void install(double heldRate, graph::NodeId startedDevice, std::optional<std::uint64_t> ignoreDeviceChangesUntil,
                 const std::function<void()>& requestRebuild, const std::function<void()>& requestMove = {});
    // Safe with nothing installed, and repeatable.
    void remove();

private:
    std::shared_ptr<SerialQueue> queue_;
    graph::Subscription rateSubscription_ = 0; // 0: none
    graph::Subscription deviceSubscription_ = 0;
    // While installed; the look at the default sink after the grace holds it weakly.
    std::shared_ptr<bool> installed_;
};

} // namespace tolvo
