#pragma once

#include "audio/hal/Backend.h"

#include <memory>

namespace tolvo {

class PipeWireOwnObjects;
class PipeWireServerProperties;
class PipeWireSessionSupervisor;

// The hardware layer on the sound server (PipeWire with a session manager).
//
// - A tap is a virtual sink owned by our client ("TOLVO System Tap"): the output streams it taps
//   are routed into it through their per-stream target, so they no longer reach the hardware
//   directly, and handed back when it goes. The user's default sink is never written.
// - The aggregate with a master device is a filter node from the tap's monitor to that sink, run
//   in the sink's graph cycle; the tap-only aggregate is a capture stream on the tap. IO callbacks
//   get interleaved float buffer lists on the graph's real-time thread.
// - Devices are sinks (UID = node.name), processes are the server's clients grouped by process id.
// - When the server goes away the backend reconnects by itself; the default-device listeners hear
//   of the loss and of the return, when the default device has a new id.
class PipeWireBackend final : public hal::Backend {
public:
    // Connects at once when it can (a server that is not there yet is retried in the background).
    PipeWireBackend();
    ~PipeWireBackend() override;

    PipeWireBackend(const PipeWireBackend&) = delete;
    PipeWireBackend& operator=(const PipeWireBackend&) = delete;

    // The backend the app installs at start-up.
    static std::shared_ptr<hal::Backend> create();

    // Whether a connection to the server is up now.
    bool connected() const;

    hal::Status createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap) override;
    hal::Status destroyProcessTap(hal::ObjectID tap) override;
    hal::Status handBackProcessTap(hal::ObjectID tap) override;
    hal::Status createAggregateDevice(const hal::Dictionary& description, hal::ObjectID& outDevice) override;
    hal::Status destroyAggregateDevice(hal::ObjectID device) override;
    hal::Status moveAggregateOutput(hal::ObjectID device, const std::string& outputUID) override;
    hal::Status createIOProcID(hal::ObjectID device, hal::IOBlock block, hal::IOProcID& outProc) override;
    hal::Status deviceStart(hal::ObjectID device, hal::IOProcID proc) override;
    hal::Status deviceStop(hal::ObjectID device, hal::IOProcID proc) override;
    hal::Status destroyIOProcID(hal::ObjectID device, hal::IOProcID proc) override;
    hal::Status getPropertyDataSize(hal::ObjectID object, const hal::PropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& outSize) override;
    hal::Status getPropertyData(hal::ObjectID object, const hal::PropertyAddress& address, std::uint32_t qualifierSize,
                                const void* qualifier, std::uint32_t& ioDataSize, void* outData) override;
    hal::Status setPropertyData(hal::ObjectID object, const hal::PropertyAddress& address, std::uint32_t qualifierSize,
                                const void* qualifier, std::uint32_t dataSize, const void* data) override;
    hal::Status addPropertyListener(hal::ObjectID object, const hal::PropertyAddress& address,
                                    const std::shared_ptr<SerialQueue>& queue, hal::PropertyListener listener) override;
    hal::Status removePropertyListener(hal::ObjectID object, const hal::PropertyAddress& address,
                                       const std::shared_ptr<SerialQueue>& queue,
                                       const hal::PropertyListener& listener) override;
    std::unique_ptr<hal::AudioEngine> makeEngine() override;
    // One entry per identifier a client states (application.id, application.process.binary).
    std::vector<hal::RunningApplication> runningApplications() override;
    // A tap's samples are exactly what the applications send: it goes silent only with them.
    bool tapCanGoSilentWhileSourcesPlay() const override { return false; }

private:
    hal::Status read(hal::ObjectID object, std::uint32_t selector, std::uint32_t qualifierSize, const void* qualifier,
                     std::vector<std::uint8_t>& value) const;

    std::shared_ptr<PipeWireSessionSupervisor> supervisor_;
    std::shared_ptr<PipeWireServerProperties> properties_;
    std::unique_ptr<PipeWireOwnObjects> objects_;
};

} // namespace tolvo
