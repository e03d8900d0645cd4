#pragma once

#include "audio/hal/AudioHardwareTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tolvo {

class SerialQueue;

// The two hardware listeners a running audio path holds: the default output device's nominal rate
// moving away from the rate the path was built for, and the default output device changing from
// the one it plays on. Either one traces why and posts its request to the main loop: a rebuild, or
// for the device, the move of the path where it has one. They run on a private serial queue.
// install and remove run one at a time, on any thread but that queue.
class OutputDeviceListeners {
public:
    OutputDeviceListeners() = default;
    ~OutputDeviceListeners();
    OutputDeviceListeners(const OutputDeviceListeners&) = delete;
    OutputDeviceListeners& operator=(const OutputDeviceListeners&) = delete;

    // The rate listener sits on `device`. Default-device changes up to the monotonic time
    // `ignoreDeviceChangesUntil` are not acted on then (none: from the start on, every change
    // counts); the default device is looked at again when that time has passed. A default device
    // other than `startedDevice` posts `requestMove`, or without one `requestRebuild`.
    void install(hal::ObjectID device, double heldRate, hal::ObjectID startedDevice,
                 std::optional<std::uint64_t> ignoreDeviceChangesUntil, const std::function<void()>& requestRebuild,
                 const std::function<void()>& requestMove = {});
    // Safe with nothing installed, and repeatable.
    void remove();

private:
    hal::ObjectID device_ = hal::kObjectUnknown;
    std::shared_ptr<SerialQueue> queue_;
    hal::PropertyListener rateListener_;
    hal::PropertyListener deviceListener_;
    // While installed; the look at the default device after the grace holds it weakly.
    std::shared_ptr<bool> installed_;
};

} // namespace tolvo
