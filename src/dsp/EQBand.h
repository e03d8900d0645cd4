#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolvo {

// A random version-4 UUID.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    static UUID random();
    std::string toString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
};

// One equalizer band. Only `gain` changes after creation.
struct EQBand {
    UUID id;
    std::string label;
    double frequency = 0; // hertz
    double gain = 0;      // decibels; 0 leaves the band out of the signal path

    EQBand() = default;
    EQBand(std::string label, double frequency, double gain = 0);

    friend bool operator==(const EQBand&, const EQBand&) = default;
};

} // namespace tolvo
