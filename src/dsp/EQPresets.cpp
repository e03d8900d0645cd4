#include "dsp/EQPresets.h"

#include <algorithm>
#include <cmath>

namespace tolvo::EQPresets {

const std::vector<EQPreset>& all() {
    static const std::vector<EQPreset> catalogue{
        {"AirPods", {20, 2, -12, -2, 2}, 2},
        {"Vocal", {-2, -1, 3, 4, 1}, 0},
        {"Electro", {12, 4, -10, 0, 8}, 0},
        {"Rock", {10, 0, -2, -6, 2}, -0.5},
    };
    return catalogue;
}

std::optional<EQPreset> matching(const std::vector<EQBand>& bands) {
    for (const auto& preset : all()) {
        if (preset.gains.size() != bands.size()) continue;
        bool matches = true;
        for (std::size_t i = 0; i < bands.size() && matches; ++i) {
            // Written so that a NaN on either side fails the comparison.
            matches = std::fabs(preset.gains[i] - bands[i].gain) < 0.5;
        }
        if (matches) return preset;
    }
    return std::nullopt;
}

std::optional<EQPreset> named(std::string_view name) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (const auto& preset : all()) {
        if (std::ranges::equal(preset.name, name, {}, lower, lower)) return preset;
    }
    return std::nullopt;
}

} // namespace tolvo::EQPresets
