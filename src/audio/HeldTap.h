#pragma once

#include "audio/graph/AudioGraph.h"

namespace tolvo {

// A capture sink that outlived the path it fed. The streams it took stay in it, silent, instead of
// going back to the hardware unequalized; a new capture sink made meanwhile takes them over, and
// only then does this one go. Destroys the capture sink when it goes, on whichever thread lets it go.
class HeldTap {
public:
    explicit HeldTap(graph::CaptureSinkId tap) noexcept : tap_(tap) {}
    ~HeldTap();
    HeldTap(const HeldTap&) = delete;
    HeldTap& operator=(const HeldTap&) = delete;

    graph::CaptureSinkId tap() const noexcept { return tap_; }

private:
    graph::CaptureSinkId tap_;
};

} // namespace tolvo
