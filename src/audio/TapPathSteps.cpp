#include "audio/TapPathSteps.h"

#include "audio/AudioTapError.h"
#include "audio/hal/AudioHardware.h"

namespace tolvo::TapPathSteps {

hal::ObjectID createTap(hal::TapDescription& description, const UUID& uuid, Refusal refusal) {
    description.uuid = uuid;
    description.name = "TOLVO System Tap";
    description.isPrivate = true;
    description.muteBehavior = hal::TapDescription::MuteBehavior::mutedWhenTapped;

    hal::ObjectID tap = hal::kObjectUnknown;
    const hal::Status status = hal::AudioHardwareCreateProcessTap(description, tap);
    const bool refused = hal::status::isRefusal(status);
    if (refused && refusal == Refusal::permissionDenied) throw AudioTapError::permissionDenied();
    if (status != hal::status::ok) throw AudioTapError::osStatus("AudioHardwareCreateProcessTap", status);
    return tap;
}

hal::Status rewriteTap(hal::ObjectID tap, const hal::TapDescription& description) {
    const hal::TapDescription* pointer = &description;
    return hal::AudioObjectSetPropertyData(tap, hal::PropertyAddress{hal::selector::tapDescription}, 0, nullptr,
                                           sizeof pointer, &pointer);
}

void startIOProc(hal::ObjectID device, hal::IOBlock block, hal::IOProcID& proc, const std::function<void()>& tearDown) {
    hal::IOProcID created = 0;
    const hal::Status status = hal::AudioDeviceCreateIOProcIDWithBlock(created, device, std::move(block));
    if (status != hal::status::ok || created == 0) {
        tearDown();
        // A callback without a handle is a failure the layer did not name.
        throw AudioTapError::osStatus("AudioDeviceCreateIOProcIDWithBlock",
                                      status != hal::status::ok ? status : hal::status::unspecified);
    }
    proc = created;
    const hal::Status started = hal::AudioDeviceStart(device, proc);
    if (started != hal::status::ok) {
        tearDown();
        throw AudioTapError::osStatus("AudioDeviceStart", started);
    }
}

void destroyAggregateAndTap(hal::ObjectID& aggregate, hal::ObjectID& tap) {
    if (aggregate != hal::kObjectUnknown) {
        hal::AudioHardwareDestroyAggregateDevice(aggregate);
        aggregate = hal::kObjectUnknown;
    }
    if (tap != hal::kObjectUnknown) {
        hal::AudioHardwareDestroyProcessTap(tap);
        tap = hal::kObjectUnknown;
    }
}

} // namespace tolvo::TapPathSteps
