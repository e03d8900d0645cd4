/*
 * Ties the lifetime of a process tap to its owner.
 */
#include "audio/HeldTap.h"

#include "audio/hal/AudioHardware.h"

namespace tolvo {

HeldTap::~HeldTap() { hal::AudioHardwareDestroyProcessTap(tap_); }

} // namespace tolvo
