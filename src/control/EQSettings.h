#pragma once

#include "dsp/EQBand.h"
#include "dsp/EQConfig.h"

#include <QJsonValue>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvo {

// The equalizer's persisted settings in the per-user store (SettingsStore). Unusable stored values
// never fail: they fall back to the defaults or are clamped into range.
namespace EQSettings {

// The store's keys. The model writes "outputGain" itself; the path controller reads and writes
// "eqEnabled".
namespace Key {
inline constexpr const char* bandGains = "bandGains";          // array of numbers, one per band
inline constexpr const char* outputGain = "outputGain";        // number, dB
inline constexpr const char* eqEnabled = "eqEnabled";          // Boolean, the on/off choice
inline constexpr const char* bufferedMode = "bufferedMode";    // Boolean, hidden: no control writes it
inline constexpr const char* bufferLatencyMs = "bufferLatencyMs"; // number, hidden
inline constexpr const char* perDeviceEQ = "perDeviceEQ";      // Boolean, one configuration per output
inline constexpr const char* deviceProfiles = "deviceProfiles"; // object, output identity -> profile
inline constexpr const char* correction = "correction";         // object, see correctionValue
inline constexpr const char* diagnosticRecording = "diagnosticRecording"; // Boolean, keep what is heard
inline constexpr const char* diagnosticRecordingLimitMB = "diagnosticRecordingLimitMB"; // number, MB on disk
} // namespace Key

inline constexpr double defaultBufferLatencyMs = 125;
inline constexpr double defaultDiagnosticRecordingLimitMB = 200;

// The default configuration with the stored gains applied by band index (clamped to -24…+24 dB)
// and the stored output gain (clamped to -6…+6 dB). The gains count only as an array of exactly one
// number per band; otherwise the whole default configuration is used, output gain included. The
// stored correction comes with it, as correctionFrom reads it.
EQConfig loadConfig();

// A correction as stored: {"name", "enabled", "preamp", "filters": [{"type": "PK", "on", "fc",
// "gain", "q"}]}, the filters' values as parsed from the profile (no "q": the type's default).
QJsonValue correctionValue(const CorrectionProfile& correction);
// The stored correction; none when there is none, or (with one trace line naming `owner`) when it
// is not one that could have been imported.
std::optional<CorrectionProfile> correctionFrom(const QJsonValue& stored, const std::string& owner);
// Stores the configuration's correction at the top level, or removes it there.
void saveCorrection(const std::optional<CorrectionProfile>& correction);

// The default configuration with `gains` and `outputGain` applied as loadConfig applies the stored
// ones; none when `gains` is not an array of exactly one number per band.
std::optional<EQConfig> configFrom(const QJsonValue& gains, const QJsonValue& outputGain);
// The bands' gains, in order, as stored.
QJsonValue gainsValue(const std::vector<EQBand>& bands);

// Stores the bands' gains, in order, under "bandGains".
void saveGains(const std::vector<EQBand>& bands);

// The stored "bufferedMode" when it is a Boolean, else false (the single-device architecture).
bool bufferedMode();

// The stored "bufferLatencyMs" when it is a number above 0, else 125 ms.
double bufferLatencyMs();

// The stored "perDeviceEQ" when it is a Boolean, else false.
bool perDeviceEQ();

// The stored "diagnosticRecording" when it is a Boolean, else true.
bool diagnosticRecording();

// What the diagnostic recordings may take on disk, in bytes: the stored "diagnosticRecordingLimitMB"
// (megabytes of 1 000 000 bytes) when it is a number of at least 0, else 200 MB.
std::uint64_t diagnosticRecordingLimitBytes();

} // namespace EQSettings

} // namespace tolvo
