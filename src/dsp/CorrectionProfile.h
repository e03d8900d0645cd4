#pragma once

#include "dsp/CorrectionFilter.h"

#include <string>
#include <vector>

namespace tolvo {

// A headphone or speaker correction: a preamp and filters, applied in front of the bands. Built
// from a profile's text (ParametricEQText) and stored as these values, never as the file.
struct CorrectionProfile {
    static constexpr int maxAppliedFilters = 32;
    static constexpr double minPreamp = -60, maxPreamp = 30;

    std::string name;              // what the panel shows, e.g. "AKG K701"
    double preamp = 0;             // decibels
    std::vector<CorrectionFilter> filters; // OFF ones included
    bool enabled = true;           // the user's switch

    int appliedFilterCount() const;
    // The preamp and the applied filters at `frequency`, in decibels, as designed for `sampleRate`.
    double responseDB(double frequency, double sampleRate) const;
    // Why the stored values cannot be used, in words; none when they can.
    std::optional<std::string> problem() const;

    // The name a profile file gives: its file name without " ParametricEQ.txt" or, failing that,
    // its extension, control characters as spaces.
    static std::string nameFromFileName(const std::string& fileName);

    friend bool operator==(const CorrectionProfile&, const CorrectionProfile&) = default;
};

} // namespace tolvo
