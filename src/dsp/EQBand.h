#pragma once

#include "runtime/UUID.h"

#include <string>

namespace tolvo {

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
