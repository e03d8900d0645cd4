#include "control/EQSettings.h"

#include "control/SettingsStore.h"

#include <QJsonArray>

namespace tolvo::EQSettings {

namespace {

constexpr double bandGainLimit = 24;
constexpr double outputGainLimit = 6;

// At or below the lower bound gives the lower bound, then above the upper bound the upper bound.
double clamp(double value, double limit) {
    if (value <= -limit) return -limit;
    if (value > limit) return limit;
    return value;
}

} // namespace

EQConfig loadConfig() {
    EQConfig config = EQConfig::defaultConfig();
    const QJsonValue stored = SettingsStore::value(Key::bandGains);
    if (!stored.isArray()) return config;
    const QJsonArray gains = stored.toArray();
    if (static_cast<std::size_t>(gains.size()) != config.bands.size()) return config;
    for (const QJsonValue& gain : gains)
        if (!gain.isDouble()) return config;

    for (std::size_t index = 0; index < config.bands.size(); ++index)
        config.bands[index].gain = clamp(gains[static_cast<qsizetype>(index)].toDouble(), bandGainLimit);
    config.outputGain = clamp(SettingsStore::doubleValue(Key::outputGain), outputGainLimit);
    return config;
}

void saveGains(const std::vector<EQBand>& bands) {
    QJsonArray gains;
    for (const EQBand& band : bands) gains.append(band.gain);
    SettingsStore::setValue(Key::bandGains, gains);
}

bool bufferedMode() { return SettingsStore::boolValue(Key::bufferedMode); }

double bufferLatencyMs() {
    const double stored = SettingsStore::doubleValue(Key::bufferLatencyMs);
    return stored > 0 ? stored : defaultBufferLatencyMs;
}

} // namespace tolvo::EQSettings
