#pragma once

#include <complex>
#include <optional>
#include <string>

namespace tolvo {

// One filter of a headphone or speaker correction, in the terms of the parametric text profiles
// are published in. Frequencies in hertz, gains in decibels.
struct CorrectionFilter {
    enum class Type {
        peaking,       // PK (also PEQ)
        lowShelfQ,     // LSC: shelf with Q at its midpoint frequency
        highShelfQ,    // HSC
        lowShelf,      // LS: shelf at its corner frequency, slope 0.9 without a Q
        highShelf,     // HS
        lowPass,       // LP: Q 0.7071 without one
        highPass,      // HP
        lowPassQ,      // LPQ: Q given
        highPassQ,     // HPQ
        notch,         // NO
    };

    // Normalised biquad coefficients (a0 divided out), in double precision.
    struct Coefficients {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    };

    static constexpr double minFrequency = 10, maxFrequency = 24000;
    static constexpr double gainLimit = 30;
    static constexpr double minQ = 0.05, maxQ = 30;
    static constexpr double defaultQ = 0.7071;     // passes, notches and Q shelves without a Q
    static constexpr double defaultSlope = 0.9;    // corner shelves without a Q
    // Designs hold every frequency below this fraction of the running rate.
    static constexpr double nyquistFraction = 0.49;

    Type type = Type::peaking;
    bool enabled = true;           // an OFF filter is kept and shown but not applied
    double frequency = 1000;
    double gain = 0;
    std::optional<double> q;       // none: the type's default

    // The text's name of the type ("PK", "LSC", ...).
    static const char* code(Type type) noexcept;
    // The type named by `code` (any case; "PEQ" is PK); none for any other.
    static std::optional<Type> typeNamed(const std::string& code);
    // True for the types whose gain counts.
    static bool hasGain(Type type) noexcept;

    // Why the filter's values are out of range, in words; none when they are in range.
    std::optional<std::string> problem() const;

    // The design for `sampleRate`, the frequency held below nyquistFraction of it.
    Coefficients design(double sampleRate) const;

    friend bool operator==(const CorrectionFilter&, const CorrectionFilter&) = default;
};

// `value` in the fewest digits that read back as it, with a decimal point whatever the locale:
// how profile texts and messages write numbers.
std::string decimalText(double value);

// The response of a biquad at `frequency`.
std::complex<double> responseAt(const CorrectionFilter::Coefficients& c, double frequency, double sampleRate);

} // namespace tolvo
