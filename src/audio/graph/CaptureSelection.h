#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvo::graph {

// Which output streams of other applications a capture sink takes away from their device.
struct CaptureSelection {
    enum class Kind {
        allExcept, // every application's but those listed
        only,      // the listed applications' only
    };

    Kind kind = Kind::allExcept;
    std::vector<std::uint32_t> clients; // the sound server's clients (ClientId), by connection
    // Applications listed beside `clients`, by name: a stream counts as theirs when its
    // application.process.binary, or without one its application.name, is one of these. Matched as
    // each stream appears, so an application started later is listed from its first sound.
    std::vector<std::string> applications;
    std::string description = "TOLVO System Tap"; // what the sink's node is called
    // The streams are taken once an equalizer node reading the sink runs, not when it is made.
    bool whenRead = false;

    friend bool operator==(const CaptureSelection&, const CaptureSelection&) = default;
};

} // namespace tolvo::graph
