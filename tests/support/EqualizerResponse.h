#pragma once

#include "dsp/EQBand.h"
#include "dsp/EQConfig.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace tolvo::test {

// The default bands with these gains.
inline std::vector<EQBand> bandsWithGains(const std::vector<double>& gains) {
    std::vector<EQBand> bands = EQConfig::defaultConfig().bands;
    for (std::size_t i = 0; i < bands.size(); ++i) bands[i].gain = gains[i];
    return bands;
}

// |H| at `frequency` of the cookbook peaking filter this equalizer designs (Q 1.4, centres held
// below 0.45 of the rate).
inline double peakingMagnitude(double frequency, double gainDB, double centre, double rate) {
    const double A = std::pow(10.0, gainDB / 40);
    const double w0 = 2 * std::numbers::pi * std::min(centre, 0.45 * rate) / rate;
    const double alpha = std::sin(w0) / (2 * 1.4);
    const std::complex<double> zi = std::polar(1.0, -2 * std::numbers::pi * frequency / rate), zi2 = zi * zi;
    const std::complex<double> h = (1 + alpha * A - 2 * std::cos(w0) * zi + (1 - alpha * A) * zi2) /
                                   (1 + alpha / A - 2 * std::cos(w0) * zi + (1 - alpha / A) * zi2);
    return std::abs(h);
}

// The chain's gain at `frequency` in dB: the bands' peaking filters, the makeup gain of -0.12 dB
// per dB of the largest boost, and the output gain.
inline double expectedGainDB(double frequency, const std::vector<EQBand>& bands, double outputGainDB, double rate) {
    double db = outputGainDB;
    double largestBoost = 0;
    for (const EQBand& band : bands) {
        if (band.gain == 0) continue;
        largestBoost = std::max(largestBoost, band.gain);
        db += 20 * std::log10(peakingMagnitude(frequency, band.gain, band.frequency, rate));
    }
    return db - 0.12 * largestBoost;
}

inline double levelDB(double amplitude, double reference) { return 20 * std::log10(amplitude / reference); }

} // namespace tolvo::test
