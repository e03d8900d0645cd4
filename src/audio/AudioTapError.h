#pragma once


#include <exception>
#include <string>
#include <variant>

namespace tolvo {

// The one error of the audio path: a named step of building it with the errno it failed with, or a
// missing permission to record system audio.
class AudioTapError : public std::exception {
public:
    struct OSStatus {
        std::string operation;
        int status = 0; // errno
        friend bool operator==(const OSStatus&, const OSStatus&) = default;
    };
    struct PermissionDenied {
        friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
    };
    using Case = std::variant<OSStatus, PermissionDenied>;

    static AudioTapError osStatus(std::string operation, int status);
    static AudioTapError permissionDenied();

    const Case& value() const noexcept { return case_; }
    bool isPermissionDenied() const noexcept { return std::holds_alternative<PermissionDenied>(case_); }
    // "{operation} failed (OSStatus {status})", or the permission text: what the trace log shows.
    const std::string& errorDescription() const noexcept { return description_; }
    // What failed and why in the user's words: "Couldn't take over the other apps' sound: the sound
    // server refused (Permission denied)"; for a missing permission, the access the server withholds.
    std::string userDescription() const;
    // An errno in words: who failed, as it tells, and its meaning.
    static std::string describeStatus(int status);
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const AudioTapError& a, const AudioTapError& b) { return a.case_ == b.case_; }

private:
    explicit AudioTapError(Case value);

    Case case_;
    std::string description_;
};

} // namespace tolvo
