#pragma once

#include "dsp/EQPreset.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tolvo::EQPresets {

// The catalogue, in display order: "AirPods", "Vocal", "Electro", "Rock".
const std::vector<EQPreset>& all();

// The first preset whose gains all lie strictly within 0.5 dB of the bands' gains (same count
// required; the output gain plays no part), or none.
std::optional<EQPreset> matching(const std::vector<EQBand>& bands);

// The preset of that name, compared without regard to ASCII case, or none.
std::optional<EQPreset> named(std::string_view name);

} // namespace tolvo::EQPresets
