#include "audio/OutputDeviceListeners.h"

#include "audio/DeviceQueries.h"
#include "audio/hal/AudioHardware.h"
#include "diagnostics/EQLog.h"
#include "runtime/Clock.h"
#include "runtime/MainLoop.h"
#include "runtime/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <cmath>

namespace tolvo {

OutputDeviceListeners::~OutputDeviceListeners() { remove(); }

void OutputDeviceListeners::install(hal::ObjectID device, double heldRate, hal::ObjectID startedDevice,
                                    std::optional<std::uint64_t> ignoreDeviceChangesUntil,
                                    const std::function<void()>& requestRebuild,
                                    const std::function<void()>& requestMove) {
    device_ = device;
    queue_ = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    const auto request = [](const char* message, const std::function<void()>& callback) {
        return [message, callback] {
            EQLog::trace(message);
            if (callback) MainLoop::current().post(callback);
        };
    };
    const auto rebuild = request("output sample rate changed — rebuilding", requestRebuild);
    const auto deviceChanged = requestMove ? request("default output device changed — moving the output", requestMove)
                                           : request("default output device changed — rebuilding", requestRebuild);

    rateListener_ = std::make_shared<hal::PropertyListenerBlock>([=](std::span<const hal::PropertyAddress>) {
        const std::optional<hal::ObjectID> current = OutputDevice::defaultDeviceID();
        if (!current) return;
        const std::optional<double> rate = OutputDevice::nominalSampleRate(*current);
        if (rate && *rate > 0 && std::abs(*rate - heldRate) > 1.0) rebuild();
    });
    hal::AudioObjectAddPropertyListenerBlock(device, hal::PropertyAddress{hal::selector::nominalSampleRate}, queue_,
                                             rateListener_);

    const auto checkDefault = [=] {
        const std::optional<hal::ObjectID> current = OutputDevice::defaultDeviceID();
        if (current && *current != startedDevice) deviceChanged();
    };
    installed_ = std::make_shared<bool>(true);
    const auto lookAgainScheduled = std::make_shared<std::atomic<bool>>(false);
    deviceListener_ = std::make_shared<hal::PropertyListenerBlock>(
        [=, installed = std::weak_ptr<bool>(installed_)](std::span<const hal::PropertyAddress>) {
            const std::uint64_t now = Clock::current().monotonicNanos();
            if (ignoreDeviceChangesUntil && now <= *ignoreDeviceChangesUntil) {
                // A change inside the grace is not lost: once it is over, the default still
                // differing from the started device is a change.
                if (lookAgainScheduled->exchange(true)) return;
                const auto delay = std::chrono::nanoseconds(*ignoreDeviceChangesUntil - now + 1);
                MainLoop::current().postAfter(delay, [installed, checkDefault] {
                    if (installed.lock()) checkDefault();
                });
                return;
            }
            checkDefault();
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
    installed_.reset();
    queue_.reset(); // runs what is queued (removed listeners do nothing), then ends the worker
}

} // namespace tolvo
