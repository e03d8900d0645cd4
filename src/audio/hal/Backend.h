#pragma once

#include "audio/hal/AudioEngine.h"
#include "audio/hal/AudioHardwareTypes.h"
#include "audio/hal/Dictionary.h"
#include "audio/hal/TapDescription.h"

#include <memory>
#include <string>
#include <vector>

namespace tolvo {
class SerialQueue;
}

namespace tolvo::hal {

// One implementation of the audio hardware operations: the sound server, or a simulated machine.
// Exactly one is installed at start-up; the free functions of AudioHardware.h forward to it.
//
// Contracts every backend keeps:
// - Property values are raw bytes of the sizes the selectors name (AudioHardwareTypes.h). Texts are
//   UTF-8 without a terminator: ask the size first, then read that many bytes. A buffer too small
//   for a fixed-size value is status::badPropertySize; a text is cut to the buffer.
// - `ioDataSize` is in/out: the room given, then the bytes written.
// - IO blocks run on the device's real-time thread; after deviceStop or destroyIOProcID returns,
//   the block runs no more.
// - Property listeners are called on the queue given at registration, after the property changed,
//   with the address that changed. The backend keeps only a weak reference to the queue. A listener
//   removed (same object, address, queue and pointer) before a queued call runs is not called.
class Backend {
public:
    virtual ~Backend() = default;

    virtual Status createProcessTap(const TapDescription& description, ObjectID& outTap) = 0;
    virtual Status destroyProcessTap(ObjectID tap) = 0;
    // The tap's processes go back to play where they would without it, and no process joins it
    // any more; returns once they play there (or after a bounded wait). The tap itself stays,
    // carrying what still reaches it, until it is destroyed.
    virtual Status handBackProcessTap(ObjectID tap) = 0;
    virtual Status createAggregateDevice(const Dictionary& description, ObjectID& outDevice) = 0;
    virtual Status destroyAggregateDevice(ObjectID device) = 0;
    // The aggregate plays on the device `outputUID` from now on in place of its master, with nothing
    // rebuilt: its tap, its IO callbacks and their state carry on, on the new device's cycle.
    // Returns once the new device takes the output (or after a bounded wait); the old one lets go
    // only then, so that no cycle goes unplayed.
    virtual Status moveAggregateOutput(ObjectID device, const std::string& outputUID) = 0;

    virtual Status createIOProcID(ObjectID device, IOBlock block, IOProcID& outProc) = 0;
    virtual Status deviceStart(ObjectID device, IOProcID proc) = 0;
    virtual Status deviceStop(ObjectID device, IOProcID proc) = 0;
    virtual Status destroyIOProcID(ObjectID device, IOProcID proc) = 0;

    virtual Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                       const void* qualifier, std::uint32_t& outSize) = 0;
    virtual Status getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                   const void* qualifier, std::uint32_t& ioDataSize, void* outData) = 0;
    virtual Status setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                   const void* qualifier, std::uint32_t dataSize, const void* data) = 0;

    virtual Status addPropertyListener(ObjectID object, const PropertyAddress& address,
                                       const std::shared_ptr<SerialQueue>& queue, PropertyListener listener) = 0;
    virtual Status removePropertyListener(ObjectID object, const PropertyAddress& address,
                                          const std::shared_ptr<SerialQueue>& queue,
                                          const PropertyListener& listener) = 0;

    virtual std::unique_ptr<AudioEngine> makeEngine() = 0;

    // Applications that currently have a connection to the sound server.
    virtual std::vector<RunningApplication> runningApplications() = 0;

    // Whether a tap made without the permission to record delivers silence instead of being
    // refused. A sound server that refuses the connection says no.
    virtual bool capturePermissionFailsSilently() const { return false; }

    // Whether a tap can deliver silence while the processes it takes play sound (a capture that
    // wedges). Where it cannot, a tap's samples are what the processes send, and silence is theirs.
    virtual bool tapCanGoSilentWhileSourcesPlay() const { return false; }
};

// Installs the backend (nullptr uninstalls). Start-up, or a test's set-up.
void install(std::shared_ptr<Backend> backend);
// The installed backend, or null.
std::shared_ptr<Backend> installedBackend();

} // namespace tolvo::hal
