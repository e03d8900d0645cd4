#include "audio/OutputDeviceListeners.h"

#include "audio/DeviceQueries.h"
#include "audio/hal/AudioHardware.h"
#include "diagnostics/EQLog.h"
#include "runtime/Clock.h"
#include "runtime/MainLoop.h"
#include "runtime/SerialQueue.h"

#include <cmath>

namespace tolvo {

OutputDeviceListeners::~OutputDeviceListeners() { remove(); }

void OutputDeviceListeners::install(hal::ObjectID device, double heldRate, hal::ObjectID startedDevice,
                                    std::optional<std::uint64_t> ignoreDeviceChangesUntil,
                                    const std::function<void()>& requestRebuild) {
    device_ = device;
    queue_ = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    const std::function<void()> callback = requestRebuild;
    const auto rebuild = [callback](const char* message) {
        EQLog::trace(message);
        if (callback) MainLoop::current().post(callback);
    };

    rateListener_ = std::make_shared<hal::PropertyListenerBlock>([=](std::span<const hal::PropertyAddress>) {
        const std::optional<hal::ObjectID> current = OutputDevice::defaultDeviceID();
        if (!current) return;
        const std::optional<double> rate = OutputDevice::nominalSampleRate(*current);
        if (rate && *rate > 0 && std::abs(*rate - heldRate) > 1.0) rebuild("output sample rate changed — rebuilding");
    });
    hal::AudioObjectAddPropertyListenerBlock(device, hal::PropertyAddress{hal::selector::nominalSampleRate}, queue_,
                                             rateListener_);

    deviceListener_ = std::make_shared<hal::PropertyListenerBlock>([=](std::span<const hal::PropertyAddress>) {
        if (ignoreDeviceChangesUntil && Clock::current().monotonicNanos() <= *ignoreDeviceChangesUntil) return;
        const std::optional<hal::ObjectID> current = OutputDevice::defaultDeviceID();
        if (current && *current != startedDevice) rebuild("default output device changed — rebuilding");
    });
    hal::AudioObjectAddPropertyListenerBlock(hal::kSystemObject, hal::PropertyAddress{hal::selector::defaultOutputDevice},
                                             queue_, deviceListener_);
}

void OutputDeviceListeners::remove() {
    if (rateListener_ && device_ != hal::kObjectUnknown) {
        hal::AudioObjectRemovePropertyListenerBlock(device_, hal::PropertyAddress{hal::selector::nominalSampleRate},
                                                    queue_, rateListener_);
    }
    if (deviceListener_) {
        hal::AudioObjectRemovePropertyListenerBlock(hal::kSystemObject,
                                                    hal::PropertyAddress{hal::selector::defaultOutputDevice}, queue_,
                                                    deviceListener_);
    }
    rateListener_.reset();
    deviceListener_.reset();
    device_ = hal::kObjectUnknown;
    queue_.reset(); // runs what is queued (removed listeners do nothing), then ends the worker
}

} // namespace tolvo
