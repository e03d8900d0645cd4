#include "audio/DeviceQueries.h"

#include "audio/AudioTapError.h"
#include "audio/hal/AudioHardware.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tolvo {

namespace {

template <typename T>
hal::Status read(hal::ObjectID object, std::uint32_t selector, T& value, std::uint32_t qualifierSize = 0,
                 const void* qualifier = nullptr) {
    std::uint32_t size = sizeof(T);
    return hal::AudioObjectGetPropertyData(object, hal::PropertyAddress{selector}, qualifierSize, qualifier, size,
                                           &value);
}

std::optional<std::string> readText(hal::ObjectID object, std::uint32_t selector) {
    const hal::PropertyAddress address{selector};
    std::uint32_t size = 0;
    if (hal::AudioObjectGetPropertyDataSize(object, address, 0, nullptr, size) != hal::status::ok) return std::nullopt;
    std::string text(size, '\0');
    if (hal::AudioObjectGetPropertyData(object, address, 0, nullptr, size, text.data()) != hal::status::ok) {
        return std::nullopt;
    }
    text.resize(size);
    return text;
}

std::uint32_t systemCount(std::uint32_t selector) {
    std::uint32_t count = 0;
    return read(hal::kSystemObject, selector, count) == hal::status::ok ? count : 0;
}

bool writeSystem(std::uint32_t selector) {
    const std::uint32_t any = 1;
    return hal::AudioObjectSetPropertyData(hal::kSystemObject, hal::PropertyAddress{selector}, 0, nullptr, sizeof any,
                                           &any) == hal::status::ok;
}

} // namespace

hal::ObjectID translatePIDToProcessObject(pid_t pid) {
    hal::ObjectID object = hal::kObjectUnknown;
    const hal::Status status =
        read(hal::kSystemObject, hal::selector::translatePIDToProcessObject, object, sizeof pid, &pid);
    if (status != hal::status::ok) throw AudioTapError::osStatus("TranslatePIDToProcessObject", status);
    return object;
}

std::optional<std::string> deviceUID(hal::ObjectID device) { return readText(device, hal::selector::deviceUID); }

namespace OutputDevice {

std::optional<hal::ObjectID> defaultDeviceID(hal::Status* failure) {
    hal::ObjectID device = hal::kObjectUnknown;
    const hal::Status status = read(hal::kSystemObject, hal::selector::defaultOutputDevice, device);
    if (failure) *failure = status;
    if (status != hal::status::ok) return std::nullopt;
    if (device == hal::kObjectUnknown) return std::nullopt;
    return device;
}

std::string name(hal::ObjectID device) { return readText(device, hal::selector::name).value_or("Unknown"); }

std::optional<std::string> identity(hal::ObjectID device) {
    std::optional<std::string> uid = deviceUID(device);
    if (!uid) return std::nullopt;
    const std::string route = readText(device, hal::selector::deviceActiveRoute).value_or("");
    if (!route.empty()) *uid += "#" + route;
    return uid;
}

std::optional<double> nominalSampleRate(hal::ObjectID device) {
    double rate = 0;
    if (read(device, hal::selector::nominalSampleRate, rate) != hal::status::ok) return std::nullopt;
    return rate;
}

std::uint32_t pathsOffDefault() { return systemCount(hal::selector::outputsOffDefault); }

} // namespace OutputDevice

namespace AudioActivity {

bool isAnyTapSourcePlaying() { return systemCount(hal::selector::tapSourcesPlaying) != 0; }

std::uint32_t unlinkedTapSources() { return systemCount(hal::selector::tapSourcesUnlinked); }

bool relinkTapSources() { return writeSystem(hal::selector::tapSourcesUnlinked); }

std::uint32_t strandedStreams() { return systemCount(hal::selector::strandedStreams); }

bool handStrandedStreamsToDefault() { return writeSystem(hal::selector::strandedStreams); }

std::vector<std::string> outputApplications() {
    std::vector<std::string> names;
    const std::optional<std::string> text = readText(hal::kSystemObject, hal::selector::outputApplications);
    if (!text) return names;
    for (std::size_t begin = 0; begin < text->size();) {
        const std::size_t end = std::min(text->find('\0', begin), text->size());
        if (end > begin) names.push_back(text->substr(begin, end - begin));
        begin = end + 1;
    }
    return names;
}

} // namespace AudioActivity

namespace SoundServer {

Presence presence() {
    hal::Status status = hal::status::ok;
    const std::optional<hal::ObjectID> device = OutputDevice::defaultDeviceID(&status);
    if (status == hal::status::ok) return device ? Presence::ready : Presence::noOutputDevice;
    if (hal::status::isRefusal(status)) return Presence::refused;
    std::uint32_t other = hal::otherSoundServer::none;
    if (read(hal::kSystemObject, hal::selector::otherSoundServer, other) == hal::status::ok &&
        other == hal::otherSoundServer::pulseAudio)
        return Presence::pulseAudio;
    return Presence::absent;
}

std::string waitingDescription(Presence presence) {
    switch (presence) {
    case Presence::noOutputDevice: return "Waiting for an output device \u2014 PipeWire offers none (is WirePlumber running?)";
    case Presence::pulseAudio: return "TOLVO needs PipeWire \u2014 this session's sound server is PulseAudio";
    case Presence::absent: return "TOLVO needs PipeWire \u2014 no sound server runs in this session";
    case Presence::ready:
    case Presence::refused: break;
    }
    return {};
}

} // namespace SoundServer

} // namespace tolvo
