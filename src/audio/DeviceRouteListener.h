#pragma once

#include "audio/hal/AudioHardwareTypes.h"

#include <functional>
#include <memory>

namespace tolvo {

class SerialQueue;

// Hears when an output device starts playing on another route of its card (headphones plugged
// into the jack of the speakers' card): the same device to the sound server, another output to
// the user. The callback runs on the main loop.
class DeviceRouteListener {
public:
    DeviceRouteListener() = default;
    ~DeviceRouteListener();
    DeviceRouteListener(const DeviceRouteListener&) = delete;
    DeviceRouteListener& operator=(const DeviceRouteListener&) = delete;

    // Replaces whatever was installed.
    void install(hal::ObjectID device, std::function<void()> onChange);
    // Safe with nothing installed, and repeatable.
    void remove();

private:
    hal::ObjectID device_ = hal::kObjectUnknown;
    std::shared_ptr<SerialQueue> queue_;
    hal::PropertyListener listener_;
};

} // namespace tolvo
