#pragma once

#include "audio/hal/AudioHardwareTypes.h"

#include <exception>
#include <string>
#include <variant>

namespace tolvo {

// The one error of the audio path: a named platform operation with its status, or a missing
// permission to record system audio.
class AudioTapError : public std::exception {
public:
    struct OSStatus {
        std::string operation;
        hal::Status status = 0;
        friend bool operator==(const OSStatus&, const OSStatus&) = default;
    };
    struct PermissionDenied {
        friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
    };
    using Case = std::variant<OSStatus, PermissionDenied>;

    static AudioTapError osStatus(std::string operation, hal::Status status);
    static AudioTapError permissionDenied();

    const Case& value() const noexcept { return case_; }
    bool isPermissionDenied() const noexcept { return std::holds_alternative<PermissionDenied>(case_); }
    // "{operation} failed (OSStatus {status})", or the permission text: what the trace log shows.
    const std::string& errorDescription() const noexcept { return description_; }
    // What failed in the user's words, with the status: "Couldn't read the default output device
    // (error -1)"; for a missing permission, the access the sound server withholds.
    std::string userDescription() const;
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const AudioTapError& a, const AudioTapError& b) { return a.case_ == b.case_; }

private:
    explicit AudioTapError(Case value);

    Case case_;
    std::string description_;
};

} // namespace tolvo
