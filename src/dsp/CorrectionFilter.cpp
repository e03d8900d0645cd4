#include "dsp/CorrectionFilter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <charconv>
#include <numbers>
#include <utility>

namespace tolvo {

namespace {

using Type = CorrectionFilter::Type;

constexpr std::array<std::pair<Type, const char*>, 10> kCodes{{
    {Type::peaking, "PK"},
    {Type::lowShelfQ, "LSC"},
    {Type::highShelfQ, "HSC"},
    {Type::lowShelf, "LS"},
    {Type::highShelf, "HS"},
    {Type::lowPass, "LP"},
    {Type::highPass, "HP"},
    {Type::lowPassQ, "LPQ"},
    {Type::highPassQ, "HPQ"},
    {Type::notch, "NO"},
}};

CorrectionFilter::Coefficients normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

} // namespace

const char* CorrectionFilter::code(Type type) noexcept {
    for (const auto& [t, name] : kCodes)
        if (t == type) return name;
    return "PK";
}

std::optional<CorrectionFilter::Type> CorrectionFilter::typeNamed(const std::string& code) {
    std::string upper = code;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper == "PEQ") return Type::peaking;
    for (const auto& [type, name] : kCodes)
        if (upper == name) return type;
    return std::nullopt;
}

bool CorrectionFilter::hasGain(Type type) noexcept {
    switch (type) {
    case Type::peaking:
    case Type::lowShelfQ:
    case Type::highShelfQ:
    case Type::lowShelf:
    case Type::highShelf: return true;
    default: return false;
    }
}

std::optional<std::string> CorrectionFilter::problem() const {
    // Written so that a NaN fails every check.
    if (!(frequency >= minFrequency && frequency <= maxFrequency))
        return "Fc " + decimalText(frequency) + " Hz is outside 10 Hz to 24 kHz";
    if (hasGain(type) && !(std::abs(gain) <= gainLimit))
        return "Gain " + decimalText(gain) + " dB is outside -30 to +30 dB";
    if (q && !(*q >= minQ && *q <= maxQ)) return "Q " + decimalText(*q) + " is outside 0.05 to 30";
    return std::nullopt;
}

// The audio EQ cookbook's biquads. Corner shelves (LS, HS) are the cookbook shelves moved so that
// the given frequency is the edge of the shelf's plateau: the midpoint lies 10^(|gain|/40) times
// further into the pass side, the ratio between a first-order shelf's plateau edge and midpoint.
CorrectionFilter::Coefficients CorrectionFilter::design(double sampleRate) const {
    const double A = std::pow(10.0, gain / 40);
    double f = frequency;
    if (type == Type::lowShelf) f *= std::pow(10.0, std::abs(gain) / 40);
    if (type == Type::highShelf) f /= std::pow(10.0, std::abs(gain) / 40);
    f = std::min(f, nyquistFraction * sampleRate);
    const double w0 = 2 * std::numbers::pi * f / sampleRate;
    const double cosw = std::cos(w0), sinw = std::sin(w0);
    const double alphaQ = sinw / (2 * q.value_or(defaultQ));

    switch (type) {
    case Type::peaking:
        return normalised(1 + alphaQ * A, -2 * cosw, 1 - alphaQ * A, 1 + alphaQ / A, -2 * cosw, 1 - alphaQ / A);
    case Type::lowShelfQ:
    case Type::highShelfQ:
    case Type::lowShelf:
    case Type::highShelf: {
        const bool corner = type == Type::lowShelf || type == Type::highShelf;
        const double alpha = corner && !q ? sinw / 2 * std::sqrt((A + 1 / A) * (1 / defaultSlope - 1) + 2) : alphaQ;
        const double k = 2 * std::sqrt(A) * alpha;
        if (type == Type::lowShelfQ || type == Type::lowShelf) {
            return normalised(A * ((A + 1) - (A - 1) * cosw + k), 2 * A * ((A - 1) - (A + 1) * cosw),
                              A * ((A + 1) - (A - 1) * cosw - k), (A + 1) + (A - 1) * cosw + k,
                              -2 * ((A - 1) + (A + 1) * cosw), (A + 1) + (A - 1) * cosw - k);
        }
        return normalised(A * ((A + 1) + (A - 1) * cosw + k), -2 * A * ((A - 1) + (A + 1) * cosw),
                          A * ((A + 1) + (A - 1) * cosw - k), (A + 1) - (A - 1) * cosw + k,
                          2 * ((A - 1) - (A + 1) * cosw), (A + 1) - (A - 1) * cosw - k);
    }
    case Type::lowPass:
    case Type::lowPassQ:
        return normalised((1 - cosw) / 2, 1 - cosw, (1 - cosw) / 2, 1 + alphaQ, -2 * cosw, 1 - alphaQ);
    case Type::highPass:
    case Type::highPassQ:
        return normalised((1 + cosw) / 2, -(1 + cosw), (1 + cosw) / 2, 1 + alphaQ, -2 * cosw, 1 - alphaQ);
    case Type::notch: return normalised(1, -2 * cosw, 1, 1 + alphaQ, -2 * cosw, 1 - alphaQ);
    }
    return {};
}

std::string decimalText(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc{} ? std::string(text, end) : std::string("nan");
}

std::complex<double> responseAt(const CorrectionFilter::Coefficients& c, double frequency, double sampleRate) {
    const std::complex<double> zi = std::polar(1.0, -2 * std::numbers::pi * frequency / sampleRate), zi2 = zi * zi;
    return (c.b0 + c.b1 * zi + c.b2 * zi2) / (1.0 + c.a1 * zi + c.a2 * zi2);
}

} // namespace tolvo
