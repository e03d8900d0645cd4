#pragma once

#include "dsp/CorrectionProfile.h"
#include "dsp/EQBand.h"

#include <optional>

#include <vector>

namespace tolvo {

// The equalizer configuration: bands in ascending frequency, addressed by index everywhere
// outside list views, and the output gain applied after them. Ranges (-24…+24 dB per band,
// -6…+6 dB output) are kept by the settings loader and the controls, not by this type.
struct EQConfig {
    std::vector<EQBand> bands;
    double outputGain = 0; // decibels
    // The headphone or speaker correction in front of the bands, switched on or off by its own
    // `enabled`; none when none was imported.
    std::optional<CorrectionProfile> correction;

    // Bass 30 Hz, Low-Mid 125 Hz, Mid 500 Hz, High-Mid 2 kHz, Treble 8 kHz, all flat. Built once
    // per process, so every configuration derived from it shares its band ids.
    static const EQConfig& defaultConfig();

    std::vector<double> gains() const;

    friend bool operator==(const EQConfig&, const EQConfig&) = default;
};

} // namespace tolvo
