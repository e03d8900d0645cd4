/*
 * Registers a listener block for one property of an audio object and forwards its notifications to
 * the main loop.
 */
#include "audio/PropertyChangeListener.h"

#include "audio/hal/AudioHardware.h"
#include "runtime/MainLoop.h"
#include "runtime/SerialQueue.h"

namespace tolvo {

PropertyChangeListener::~PropertyChangeListener() { remove(); }

void PropertyChangeListener::install(hal::ObjectID object, std::uint32_t selector, std::function<void()> onChange) {
    // Must come before the members are overwritten, since removal needs the old object, address
    // and queue.
    remove();
    object_ = object;
    address_ = hal::PropertyAddress{selector};
    queue_ = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    listener_ = std::make_shared<hal::PropertyListenerBlock>(
        [onChange = std::move(onChange)](std::span<const hal::PropertyAddress>) { MainLoop::current().post(onChange); });
    hal::AudioObjectAddPropertyListenerBlock(object_, address_, queue_, listener_);
}

void PropertyChangeListener::remove() {
    // Passes the same four values that install() registered, so they are reset only afterwards.
    if (listener_) hal::AudioObjectRemovePropertyListenerBlock(object_, address_, queue_, listener_);
    listener_.reset();
    object_ = hal::kObjectUnknown;
    queue_.reset(); // runs what is queued (a removed listener does nothing), then ends the worker
}

} // namespace tolvo
