#include "audio/AudioTapError.h"

namespace tolvo {

namespace {

std::string describe(const AudioTapError::Case& value) {
    if (const auto* failure = std::get_if<AudioTapError::OSStatus>(&value)) {
        return failure->operation + " failed (OSStatus " + std::to_string(failure->status) + ")";
    }
    return "System audio recording permission not granted";
}

} // namespace

AudioTapError::AudioTapError(Case value) : case_(std::move(value)), description_(describe(case_)) {}

AudioTapError AudioTapError::osStatus(std::string operation, hal::Status status) {
    return AudioTapError(OSStatus{std::move(operation), status});
}

AudioTapError AudioTapError::permissionDenied() { return AudioTapError(PermissionDenied{}); }

} // namespace tolvo
