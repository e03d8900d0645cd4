#pragma once

#include "audio/hal/AudioHardwareTypes.h"

namespace tolvo {

// A process tap that outlived the path it fed. The streams it took stay in it, silent, instead of
// going back to the hardware unequalized; a new tap made meanwhile takes them over, and only then
// does this one go. Destroys the tap when it goes, on whichever thread lets it go.
class HeldTap {
public:
    explicit HeldTap(hal::ObjectID tap) noexcept : tap_(tap) {}
    ~HeldTap();
    HeldTap(const HeldTap&) = delete;
    HeldTap& operator=(const HeldTap&) = delete;

    hal::ObjectID tap() const noexcept { return tap_; }

private:
    hal::ObjectID tap_;
};

} // namespace tolvo
