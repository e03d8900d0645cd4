#pragma once

#include "dsp/EQConfig.h"

#include <string>
#include <vector>

namespace tolvo {

// A named set of band gains (by band index) and an output gain. Its identity is its name.
struct EQPreset {
    std::string name;
    std::vector<double> gains;
    double outputGain = 0;

    const std::string& id() const noexcept { return name; }

    // Sets band i's gain to gains[i] while both exist, and the output gain; labels, frequencies
    // and ids stay.
    void applyTo(EQConfig& config) const;

    friend bool operator==(const EQPreset&, const EQPreset&) = default;
};

} // namespace tolvo
