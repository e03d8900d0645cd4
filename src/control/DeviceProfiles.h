#pragma once

#include "dsp/EQConfig.h"

#include <cstddef>
#include <optional>
#include <string>

namespace tolvo {

// One equalizer configuration per output device, stored under "deviceProfiles" as an object
// keyed by the device's identity (OutputDevice::identity). Each entry holds "bandGains" and
// "outputGain" as the top-level keys do, and "lastUsed", a counter that orders the entries by use.
// Unusable entries never fail and never cost the other entries: they read as absent, with a trace
// line, and are replaced when their device is next saved.
namespace DeviceProfiles {

// The store keeps at most this many profiles, the most recently used ones.
inline constexpr std::size_t capacity = 32;

// The device's stored configuration (gains clamped into range), marked as the most recently used;
// none when there is none or it is unusable.
std::optional<EQConfig> load(const std::string& identity);

// Whether the device has a usable stored configuration; marks nothing and traces nothing.
bool has(const std::string& identity);

// Stores the configuration's gains and output gain as the device's profile, the most recently used
// one, and drops the least recently used profiles beyond `capacity`.
void save(const std::string& identity, const EQConfig& config);

} // namespace DeviceProfiles

} // namespace tolvo
