#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tolvo {

// What the status line shows.
namespace EQStatus {
struct Capturing {
    float peak = 0;            // linear peak of the last second
    std::int64_t glitches = 0; // late IO callbacks in the last second
    friend bool operator==(const Capturing&, const Capturing&) = default;
};
struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Off {
    friend bool operator==(const Off&, const Off&) = default;
};
struct Starting {
    friend bool operator==(const Starting&, const Starting&) = default;
};
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
struct PermissionDenied {
    friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
};

// Tags in this order: capturing, failed, off, starting, idle, permissionDenied.
using Status = std::variant<Capturing, Failed, Off, Starting, Idle, PermissionDenied>;
} // namespace EQStatus

} // namespace tolvo
