#include "audio/hal/AudioHardware.h"

namespace tolvo::hal {

namespace {

template <typename Call>
Status forward(Call&& call) {
    const std::shared_ptr<Backend> backend = installedBackend();
    return backend ? call(*backend) : status::notRunning;
}

} // namespace

Status AudioHardwareCreateProcessTap(const TapDescription& description, ObjectID& outTap) {
    return forward([&](Backend& b) { return b.createProcessTap(description, outTap); });
}

Status AudioHardwareDestroyProcessTap(ObjectID tap) {
    return forward([&](Backend& b) { return b.destroyProcessTap(tap); });
}

Status AudioHardwareHandBackProcessTap(ObjectID tap) {
    return forward([&](Backend& b) { return b.handBackProcessTap(tap); });
}

Status AudioHardwareCreateAggregateDevice(const Dictionary& description, ObjectID& outDevice) {
    return forward([&](Backend& b) { return b.createAggregateDevice(description, outDevice); });
}

Status AudioHardwareDestroyAggregateDevice(ObjectID device) {
    return forward([&](Backend& b) { return b.destroyAggregateDevice(device); });
}

Status AudioHardwareMoveAggregateOutput(ObjectID device, const std::string& outputUID) {
    return forward([&](Backend& b) { return b.moveAggregateOutput(device, outputUID); });
}

Status AudioDeviceCreateIOProcIDWithBlock(IOProcID& outProc, ObjectID device, IOBlock block) {
    return forward([&](Backend& b) { return b.createIOProcID(device, std::move(block), outProc); });
}

Status AudioDeviceStart(ObjectID device, IOProcID proc) {
    return forward([&](Backend& b) { return b.deviceStart(device, proc); });
}

Status AudioDeviceStop(ObjectID device, IOProcID proc) {
    return forward([&](Backend& b) { return b.deviceStop(device, proc); });
}

Status AudioDeviceDestroyIOProcID(ObjectID device, IOProcID proc) {
    return forward([&](Backend& b) { return b.destroyIOProcID(device, proc); });
}

Status AudioObjectGetPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                      const void* qualifier, std::uint32_t& outSize) {
    return forward([&](Backend& b) { return b.getPropertyDataSize(object, address, qualifierSize, qualifier, outSize); });
}

Status AudioObjectGetPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                  const void* qualifier, std::uint32_t& ioDataSize, void* outData) {
    return forward(
        [&](Backend& b) { return b.getPropertyData(object, address, qualifierSize, qualifier, ioDataSize, outData); });
}

Status AudioObjectSetPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                  const void* qualifier, std::uint32_t dataSize, const void* data) {
    return forward(
        [&](Backend& b) { return b.setPropertyData(object, address, qualifierSize, qualifier, dataSize, data); });
}

Status AudioObjectAddPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                           const std::shared_ptr<SerialQueue>& queue, PropertyListener listener) {
    return forward([&](Backend& b) { return b.addPropertyListener(object, address, queue, std::move(listener)); });
}

Status AudioObjectRemovePropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                              const std::shared_ptr<SerialQueue>& queue,
                                              const PropertyListener& listener) {
    return forward([&](Backend& b) { return b.removePropertyListener(object, address, queue, listener); });
}

std::unique_ptr<AudioEngine> makeAudioEngine() {
    const std::shared_ptr<Backend> backend = installedBackend();
    return backend ? backend->makeEngine() : nullptr;
}

std::vector<RunningApplication> runningApplications() {
    const std::shared_ptr<Backend> backend = installedBackend();
    return backend ? backend->runningApplications() : std::vector<RunningApplication>{};
}

bool capturePermissionFailsSilently() {
    const std::shared_ptr<Backend> backend = installedBackend();
    return backend && backend->capturePermissionFailsSilently();
}

bool tapCanGoSilentWhileSourcesPlay() {
    const std::shared_ptr<Backend> backend = installedBackend();
    return backend && backend->tapCanGoSilentWhileSourcesPlay();
}

} // namespace tolvo::hal
