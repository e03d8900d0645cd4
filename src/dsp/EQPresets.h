#pragma once

#include "dsp/EQPreset.h"

#include <optional>
#include <vector>

namespace tolvo::EQPresets {

// The catalogue, in display order: "AirPods", "Vocal", "Electro", "Rock".
const std::vector<EQPreset>& all();

// The first preset whose gains all lie strictly within 0.5 dB of the bands' gains (same count
// required; the output gain plays no part), or none.
std::optional<EQPreset> matching(const std::vector<EQBand>& bands);

} // namespace tolvo::EQPresets
