#include "audio/AudioTapError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvo {

namespace {

std::string describe(const AudioTapError::Case& value) {
    if (const auto* failure = std::get_if<AudioTapError::OSStatus>(&value)) {
        return failure->operation + " failed (OSStatus " + std::to_string(failure->status) + ")";
    }
    return "System audio recording permission not granted";
}

struct Wording {
    const char* operation;
    const char* words;
};
constexpr Wording wordings[] = {
    {"No default output device", "Couldn't read the default output device"},
    {"TranslatePIDToProcessObject", "Couldn't find TOLVO among the sound server's clients"},
    {"AudioHardwareCreateProcessTap", "Couldn't take over the other apps' sound"},
    {"AudioHardwareCreateAggregateDevice", "Couldn't set up the path to the output device"},
    {"AudioDeviceCreateIOProcIDWithBlock", "Couldn't set up the audio processing"},
    {"AudioDeviceStart", "Couldn't start the audio processing"},
    {"move the equalizer node", "Couldn't move the sound to the new output device"},
};

// Who failed, as far as the errno tells.
const char* culprit(int error) {
    switch (error) {
    case EACCES:
    case EPERM: return "the sound server refused";
    case EHOSTDOWN:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE: return "the sound server can't be reached";
    case ENODEV: return "the output device is missing";
    default: return "the sound server failed";
    }
}

} // namespace

std::string AudioTapError::describeStatus(int status) {
    // The sound server's own calls answer a negative errno.
    const int error = std::abs(status);
    return std::string(culprit(error)) + " (" + std::strerror(error) + ")";
}

std::string AudioTapError::userDescription() const {
    const auto* failure = std::get_if<OSStatus>(&case_);
    if (!failure) return "Needs access to the sound server";
    std::string words = "Couldn't start the audio path";
    for (const Wording& wording : wordings) {
        if (failure->operation == wording.operation) words = wording.words;
    }
    return words + ": " + describeStatus(failure->status);
}

AudioTapError::AudioTapError(Case value) : case_(std::move(value)), description_(describe(case_)) {}

AudioTapError AudioTapError::osStatus(std::string operation, int status) {
    return AudioTapError(OSStatus{std::move(operation), status});
}

AudioTapError AudioTapError::permissionDenied() { return AudioTapError(PermissionDenied{}); }

} // namespace tolvo
