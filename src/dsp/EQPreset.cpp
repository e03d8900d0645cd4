#include "dsp/EQPreset.h"

namespace tolvo {

void EQPreset::applyTo(EQConfig& config) const {
    for (std::size_t i = 0; i < gains.size() && i < config.bands.size(); ++i) config.bands[i].gain = gains[i];
    config.outputGain = outputGain;
}

} // namespace tolvo
