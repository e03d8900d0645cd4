#include "control/EQSettings.h"

#include "control/GainLimits.h"
#include "control/SettingsStore.h"

#include <QJsonArray>

namespace tolvo::EQSettings {

namespace {

// At or below the lower bound gives the lower bound, then above the upper bound the upper bound.
double clamp(double value, double limit) {
    if (value <= -limit) return -limit;
    if (value > limit) return limit;
    return value;
}

} // namespace

std::optional<EQConfig> configFrom(const QJsonValue& gains, const QJsonValue& outputGain) {
    EQConfig config = EQConfig::defaultConfig();
    if (!gains.isArray()) return std::nullopt;
    const QJsonArray values = gains.toArray();
    if (static_cast<std::size_t>(values.size()) != config.bands.size()) return std::nullopt;
    for (const QJsonValue& gain : values)
        if (!gain.isDouble()) return std::nullopt;

    for (std::size_t index = 0; index < config.bands.size(); ++index)
        config.bands[index].gain = clamp(values[static_cast<qsizetype>(index)].toDouble(), GainLimits::bandGain);
    config.outputGain = clamp(outputGain.isDouble() ? outputGain.toDouble() : 0, GainLimits::outputGain);
    return config;
}

EQConfig loadConfig() {
    return configFrom(SettingsStore::value(Key::bandGains), SettingsStore::value(Key::outputGain))
        .value_or(EQConfig::defaultConfig());
}

QJsonValue gainsValue(const std::vector<EQBand>& bands) {
    QJsonArray gains;
    for (const EQBand& band : bands) gains.append(band.gain);
    return gains;
}

void saveGains(const std::vector<EQBand>& bands) { SettingsStore::setValue(Key::bandGains, gainsValue(bands)); }

bool bufferedMode() { return SettingsStore::boolValue(Key::bufferedMode); }

bool perDeviceEQ() { return SettingsStore::boolValue(Key::perDeviceEQ); }

bool diagnosticRecording() {
    const QJsonValue stored = SettingsStore::value(Key::diagnosticRecording);
    return stored.isBool() ? stored.toBool() : true;
}

std::uint64_t diagnosticRecordingLimitBytes() {
    const QJsonValue stored = SettingsStore::value(Key::diagnosticRecordingLimitMB);
    double megabytes = defaultDiagnosticRecordingLimitMB;
    // Beyond 2^53 bytes a double no longer counts bytes; no disk is that large.
    if (stored.isDouble() && stored.toDouble() >= 0 && stored.toDouble() <= 9e9) megabytes = stored.toDouble();
    return static_cast<std::uint64_t>(megabytes * 1e6);
}

double bufferLatencyMs() {
    const double stored = SettingsStore::doubleValue(Key::bufferLatencyMs);
    return stored > 0 ? stored : defaultBufferLatencyMs;
}

} // namespace tolvo::EQSettings
