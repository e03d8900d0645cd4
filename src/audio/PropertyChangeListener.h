#pragma once

#include "audio/hal/AudioHardwareTypes.h"

#include <functional>
#include <memory>

namespace tolvo {

class SerialQueue;

// Hears when one property of an audio object changes (a device that plays on another route of its
// card, a stream of another process that starts) and runs the callback on the main loop.
class PropertyChangeListener {
public:
    PropertyChangeListener() = default;
    ~PropertyChangeListener();
    PropertyChangeListener(const PropertyChangeListener&) = delete;
    PropertyChangeListener& operator=(const PropertyChangeListener&) = delete;

    // Replaces whatever was installed.
    void install(hal::ObjectID object, std::uint32_t selector, std::function<void()> onChange);
    // Safe with nothing installed, and repeatable.
    void remove();

private:
    hal::ObjectID object_ = hal::kObjectUnknown;
    hal::PropertyAddress address_;
    std::shared_ptr<SerialQueue> queue_;
    hal::PropertyListener listener_;
};

} // namespace tolvo
