#include "audio/pipewire/PipeWireBackend.h"

#include "audio/pipewire/PipeWireAudioEngine.h"
#include "audio/pipewire/PipeWireOwnObjects.h"
#include "audio/pipewire/PipeWireServerProperties.h"
#include "audio/pipewire/PipeWireSession.h"
#include "audio/pipewire/PipeWireSessionSupervisor.h"
#include "audio/pipewire/PipeWireSocket.h"

#include <algorithm>
#include <cstring>

namespace tolvo {

namespace {

bool isVariableSize(std::uint32_t selector) {
    return selector == hal::selector::deviceUID || selector == hal::selector::name ||
           selector == hal::selector::deviceActiveRoute || selector == hal::selector::processObjectList ||
           selector == hal::selector::outputApplications;
}

} // namespace

// ---- construction ----

PipeWireBackend::PipeWireBackend()
    : supervisor_(std::make_shared<PipeWireSessionSupervisor>()),
      properties_(std::make_shared<PipeWireServerProperties>()),
      objects_(std::make_unique<PipeWireOwnObjects>(*supervisor_)) {
    // A path's cycles (re)starting, maybe at another rate, is news for its listeners.
    objects_->setCycleRestartHandler([weak = std::weak_ptr<PipeWireServerProperties>(properties_)] {
        if (auto properties = weak.lock()) properties->notify(hal::selector::cycleRateMayChange);
    });
    // The supervisor calls this, so it is there while it runs; the properties may be gone already.
    supervisor_->start([supervisor = supervisor_.get(), weak = std::weak_ptr<PipeWireServerProperties>(properties_)](
                           const PipeWireSession* from) {
        if (auto properties = weak.lock()) properties->refresh(*supervisor, from);
    });
}

PipeWireBackend::~PipeWireBackend() {
    supervisor_->stop();
    objects_->destroyAll();
    std::shared_ptr<PipeWireSession> last = supervisor_->release();
    properties_->clearListeners();
    // Outside every lock: the session's loop thread may be waiting for one, and ending the session
    // waits for that thread.
    last.reset();
}

std::shared_ptr<hal::Backend> PipeWireBackend::create() { return std::make_shared<PipeWireBackend>(); }

bool PipeWireBackend::connected() const {
    const std::shared_ptr<PipeWireSession> session = supervisor_->session();
    return session && session->connection().alive();
}

// ---- taps, aggregates and IO callbacks ----

hal::Status PipeWireBackend::createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap) {
    return objects_->createProcessTap(description, outTap);
}

hal::Status PipeWireBackend::destroyProcessTap(hal::ObjectID tap) { return objects_->destroyProcessTap(tap); }
hal::Status PipeWireBackend::handBackProcessTap(hal::ObjectID tap) { return objects_->handBackProcessTap(tap); }

hal::Status PipeWireBackend::createAggregateDevice(const hal::Dictionary& description, hal::ObjectID& outDevice) {
    return objects_->createAggregateDevice(description, outDevice);
}

hal::Status PipeWireBackend::destroyAggregateDevice(hal::ObjectID device) {
    return objects_->destroyAggregateDevice(device);
}

hal::Status PipeWireBackend::moveAggregateOutput(hal::ObjectID device, const std::string& outputUID) {
    return objects_->moveAggregateOutput(device, outputUID);
}

hal::Status PipeWireBackend::createIOProcID(hal::ObjectID device, hal::IOBlock block, hal::IOProcID& outProc) {
    return objects_->createIOProcID(device, std::move(block), outProc);
}

hal::Status PipeWireBackend::deviceStart(hal::ObjectID device, hal::IOProcID proc) {
    return objects_->deviceStart(device, proc);
}

hal::Status PipeWireBackend::deviceStop(hal::ObjectID device, hal::IOProcID proc) {
    return objects_->deviceStop(device, proc);
}

hal::Status PipeWireBackend::destroyIOProcID(hal::ObjectID device, hal::IOProcID proc) {
    return objects_->destroyIOProcID(device, proc);
}

// ---- properties ----

hal::Status PipeWireBackend::read(hal::ObjectID object, std::uint32_t selector, std::uint32_t qualifierSize,
                                  const void* qualifier, std::vector<std::uint8_t>& value) const {
    if (PipeWireOwnObjects::owns(object)) return objects_->read(object, selector, value);
    if (object == hal::kSystemObject && PipeWireOwnObjects::answersForSystem(selector)) {
        return objects_->readSystem(selector, value);
    }
    const std::shared_ptr<PipeWireSession> session = supervisor_->session();
    if (object == hal::kSystemObject && selector == hal::selector::otherSoundServer) {
        const bool pulse = !session && PipeWireSocket::pulseAudioListening();
        const std::uint32_t other = pulse ? hal::otherSoundServer::pulseAudio : hal::otherSoundServer::none;
        value.assign(reinterpret_cast<const std::uint8_t*>(&other), reinterpret_cast<const std::uint8_t*>(&other + 1));
        return hal::status::ok;
    }
    if (!session) return supervisor_->noServer();
    return properties_->read(*session, object, selector, qualifierSize, qualifier, value);
}

hal::Status PipeWireBackend::getPropertyDataSize(hal::ObjectID object, const hal::PropertyAddress& address,
                                                 std::uint32_t qualifierSize, const void* qualifier,
                                                 std::uint32_t& outSize) {
    std::vector<std::uint8_t> value;
    const hal::Status status = read(object, address.selector, qualifierSize, qualifier, value);
    if (status == hal::status::ok) outSize = static_cast<std::uint32_t>(value.size());
    return status;
}

hal::Status PipeWireBackend::getPropertyData(hal::ObjectID object, const hal::PropertyAddress& address,
                                             std::uint32_t qualifierSize, const void* qualifier,
                                             std::uint32_t& ioDataSize, void* outData) {
    std::vector<std::uint8_t> value;
    const hal::Status status = read(object, address.selector, qualifierSize, qualifier, value);
    if (status != hal::status::ok) return status;
    if (!isVariableSize(address.selector) && ioDataSize < value.size()) return hal::status::badPropertySize;
    const std::size_t count = std::min<std::size_t>(ioDataSize, value.size());
    if (count > 0) std::memcpy(outData, value.data(), count);
    ioDataSize = static_cast<std::uint32_t>(count);
    return hal::status::ok;
}

hal::Status PipeWireBackend::setPropertyData(hal::ObjectID object, const hal::PropertyAddress& address, std::uint32_t,
                                             const void*, std::uint32_t dataSize, const void* data) {
    return objects_->write(object, address.selector, dataSize, data);
}

// ---- listeners ----

hal::Status PipeWireBackend::addPropertyListener(hal::ObjectID object, const hal::PropertyAddress& address,
                                                 const std::shared_ptr<SerialQueue>& queue,
                                                 hal::PropertyListener listener) {
    return properties_->addListener(object, address, queue, std::move(listener));
}

hal::Status PipeWireBackend::removePropertyListener(hal::ObjectID object, const hal::PropertyAddress& address,
                                                    const std::shared_ptr<SerialQueue>& queue,
                                                    const hal::PropertyListener& listener) {
    return properties_->removeListener(object, address, queue, listener);
}

// ---- engine and applications ----

std::unique_ptr<hal::AudioEngine> PipeWireBackend::makeEngine() {
    return std::make_unique<PipeWireAudioEngine>([weak = std::weak_ptr<PipeWireSessionSupervisor>(supervisor_)] {
        const std::shared_ptr<PipeWireSessionSupervisor> supervisor = weak.lock();
        return supervisor ? supervisor->session() : nullptr;
    });
}

std::vector<hal::RunningApplication> PipeWireBackend::runningApplications() {
    const std::shared_ptr<PipeWireSession> session = supervisor_->session();
    if (!session) return {};
    return PipeWireServerProperties::runningApplications(*session);
}

} // namespace tolvo
