#include "control/EQSettings.h"

#include "control/GainLimits.h"
#include "control/SettingsStore.h"

#include "diagnostics/EQLog.h"

#include <QJsonArray>
#include <QJsonObject>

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
    EQConfig config = configFrom(SettingsStore::value(Key::bandGains), SettingsStore::value(Key::outputGain))
                          .value_or(EQConfig::defaultConfig());
    const QJsonValue stored = SettingsStore::value(Key::correction);
    config.correction = correctionFrom(stored, "the settings");
    if (!config.correction && !stored.isUndefined() && !stored.isNull()) saveCorrection(std::nullopt); // traced once
    return config;
}

QJsonValue correctionValue(const CorrectionProfile& correction) {
    QJsonArray filters;
    for (const CorrectionFilter& filter : correction.filters) {
        QJsonObject stored{{"type", CorrectionFilter::code(filter.type)},
                           {"on", filter.enabled},
                           {"fc", filter.frequency},
                           {"gain", filter.gain}};
        if (filter.q) stored["q"] = *filter.q;
        filters.append(stored);
    }
    return QJsonObject{{"name", QString::fromStdString(correction.name)},
                       {"enabled", correction.enabled},
                       {"preamp", correction.preamp},
                       {"filters", filters}};
}

std::optional<CorrectionProfile> correctionFrom(const QJsonValue& stored, const std::string& owner) {
    if (stored.isUndefined() || stored.isNull()) return std::nullopt;
    const auto unusable = [&](const std::string& why) -> std::optional<CorrectionProfile> {
        EQLog::trace("stored correction of " + owner + " is unusable (" + why + ") — dropping it");
        return std::nullopt;
    };
    const QJsonObject object = stored.toObject();
    const QJsonValue name = object.value("name"), enabled = object.value("enabled"), preamp = object.value("preamp");
    const QJsonValue filters = object.value("filters");
    if (!stored.isObject() || !name.isString() || !enabled.isBool() || !preamp.isDouble() || !filters.isArray())
        return unusable("not a name, a switch, a preamp and filters");
    CorrectionProfile correction{name.toString().toStdString(), preamp.toDouble(), {}, enabled.toBool()};
    for (const QJsonValue& value : filters.toArray()) {
        const QJsonObject filter = value.toObject();
        const std::optional<CorrectionFilter::Type> type =
            CorrectionFilter::typeNamed(filter.value("type").toString().toStdString());
        const QJsonValue q = filter.value("q");
        if (!value.isObject() || !type || !filter.value("on").isBool() || !filter.value("fc").isDouble() ||
            !filter.value("gain").isDouble() || !(q.isUndefined() || q.isDouble()))
            return unusable("a filter is not a type, a switch, Fc, Gain and Q");
        correction.filters.push_back({*type, filter.value("on").toBool(), filter.value("fc").toDouble(),
                                      filter.value("gain").toDouble(),
                                      q.isDouble() ? std::optional<double>(q.toDouble()) : std::nullopt});
    }
    if (std::optional<std::string> problem = correction.problem()) return unusable(*problem);
    if (correction.appliedFilterCount() == 0 && correction.preamp == 0) return unusable("nothing to apply");
    return correction;
}

void saveCorrection(const std::optional<CorrectionProfile>& correction) {
    if (!correction && SettingsStore::value(Key::correction).isUndefined()) return; // none ever stored
    SettingsStore::setValue(Key::correction, correction ? correctionValue(*correction) : QJsonValue(QJsonValue::Null));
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
