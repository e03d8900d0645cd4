#pragma once

#include "audio/hal/Backend.h"

// The audio hardware operations, forwarding to the installed backend (Backend.h has the contracts).
// Without a backend every operation answers status::notRunning.
namespace tolvo::hal {

Status AudioHardwareCreateProcessTap(const TapDescription& description, ObjectID& outTap);
Status AudioHardwareDestroyProcessTap(ObjectID tap);
Status AudioHardwareHandBackProcessTap(ObjectID tap);
Status AudioHardwareCreateAggregateDevice(const Dictionary& description, ObjectID& outDevice);
Status AudioHardwareDestroyAggregateDevice(ObjectID device);
Status AudioHardwareMoveAggregateOutput(ObjectID device, const std::string& outputUID);

// The block runs on the device's own real-time thread (no dispatch queue).
Status AudioDeviceCreateIOProcIDWithBlock(IOProcID& outProc, ObjectID device, IOBlock block);
Status AudioDeviceStart(ObjectID device, IOProcID proc);
Status AudioDeviceStop(ObjectID device, IOProcID proc);
Status AudioDeviceDestroyIOProcID(ObjectID device, IOProcID proc);

Status AudioObjectGetPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                      const void* qualifier, std::uint32_t& outSize);
Status AudioObjectGetPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                  const void* qualifier, std::uint32_t& ioDataSize, void* outData);
Status AudioObjectSetPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                  const void* qualifier, std::uint32_t dataSize, const void* data);

Status AudioObjectAddPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                           const std::shared_ptr<SerialQueue>& queue, PropertyListener listener);
Status AudioObjectRemovePropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                              const std::shared_ptr<SerialQueue>& queue,
                                              const PropertyListener& listener);

// A new engine of the installed backend; null without one.
std::unique_ptr<AudioEngine> makeAudioEngine();
std::vector<RunningApplication> runningApplications();
// The installed backend's answer; false without one.
bool capturePermissionFailsSilently();
// The installed backend's answer; false without one.
bool tapCanGoSilentWhileSourcesPlay();

} // namespace tolvo::hal
