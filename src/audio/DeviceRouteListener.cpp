/*
 * Watches the active route of one device and passes a change on to the main loop. The listener
 * block runs on a private serial queue and does no more than post the caller's callback. Device,
 * queue and listener are set and cleared together.
 */
#include "audio/DeviceRouteListener.h"

#include "audio/hal/AudioHardware.h"
#include "runtime/MainLoop.h"
#include "runtime/SerialQueue.h"

namespace tolvo {

DeviceRouteListener::~DeviceRouteListener() { remove(); }

void DeviceRouteListener::install(hal::ObjectID device, std::function<void()> onChange) {
    remove();
    device_ = device;
    queue_ = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    listener_ = std::make_shared<hal::PropertyListenerBlock>(
        [onChange = std::move(onChange)](std::span<const hal::PropertyAddress>) { MainLoop::current().post(onChange); });
    hal::AudioObjectAddPropertyListenerBlock(device_, hal::PropertyAddress{hal::selector::deviceActiveRoute}, queue_,
                                             listener_);
}

void DeviceRouteListener::remove() {
    // Unregistering names the same device, queue and listener as registering did, so the fields
    // are cleared afterwards.
    if (listener_) {
        hal::AudioObjectRemovePropertyListenerBlock(device_, hal::PropertyAddress{hal::selector::deviceActiveRoute},
                                                    queue_, listener_);
    }
    listener_.reset();
    device_ = hal::kObjectUnknown;
    queue_.reset(); // runs what is queued (a removed listener does nothing), then ends the worker
}

} // namespace tolvo
