#include "dsp/EQConfig.h"

namespace tolvo {

const EQConfig& EQConfig::defaultConfig() {
    static const EQConfig config{{EQBand("Bass", 30), EQBand("Low-Mid", 125), EQBand("Mid", 500),
                                  EQBand("High-Mid", 2000), EQBand("Treble", 8000)},
                                 0, std::nullopt};
    return config;
}

std::vector<double> EQConfig::gains() const {
    std::vector<double> result;
    result.reserve(bands.size());
    for (const auto& band : bands) result.push_back(band.gain);
    return result;
}

} // namespace tolvo
