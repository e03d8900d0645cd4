/*
 * Destroys the held capture sink on destruction, ignoring the graph's result.
 */
#include "audio/HeldTap.h"

namespace tolvo {

HeldTap::~HeldTap() {
    (void)graph::withGraph([this](graph::AudioGraph& g) { return g.destroyCaptureSink(tap_); });
}

} // namespace tolvo
