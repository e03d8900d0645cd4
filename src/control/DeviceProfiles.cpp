#include "control/DeviceProfiles.h"

#include "control/EQSettings.h"
#include "control/SettingsStore.h"
#include "diagnostics/EQLog.h"

#include <QJsonObject>

#include <algorithm>
#include <vector>

namespace tolvo::DeviceProfiles {

namespace {

constexpr const char* bandGainsKey = "bandGains";
constexpr const char* outputGainKey = "outputGain";
constexpr const char* lastUsedKey = "lastUsed";

// The stored profiles; an empty object when there are none or the stored value is not an object.
// Loading traces the latter; looking before a save does not, as the save replaces it.
enum class Reading { traced, quiet };
QJsonObject storedProfiles(Reading reading) {
    const QJsonValue stored = SettingsStore::value(EQSettings::Key::deviceProfiles);
    if (stored.isObject()) return stored.toObject();
    if (!stored.isUndefined() && reading == Reading::traced)
        EQLog::trace("stored device profiles are not an object — ignoring them");
    return {};
}

double lastUsed(const QJsonValue& profile) {
    const QJsonValue used = profile.toObject().value(lastUsedKey);
    return used.isDouble() ? used.toDouble() : 0;
}

double nextUse(const QJsonObject& profiles) {
    double newest = 0;
    for (const QJsonValue& profile : profiles) newest = std::max(newest, lastUsed(profile));
    return newest + 1;
}

void markUsed(QJsonObject& profiles, const QString& key, QJsonObject profile) {
    profile[lastUsedKey] = nextUse(profiles);
    profiles[key] = profile;
}

// Drops the least recently used profiles beyond the capacity.
void prune(QJsonObject& profiles) {
    if (static_cast<std::size_t>(profiles.size()) <= capacity) return;
    std::vector<std::pair<double, QString>> byUse;
    for (auto it = profiles.begin(); it != profiles.end(); ++it) byUse.emplace_back(lastUsed(it.value()), it.key());
    std::sort(byUse.begin(), byUse.end());
    for (std::size_t index = 0; index + capacity < byUse.size(); ++index) profiles.remove(byUse[index].second);
}

} // namespace

std::optional<EQConfig> load(const std::string& identity) {
    QJsonObject profiles = storedProfiles(Reading::traced);
    const QString key = QString::fromStdString(identity);
    const auto entry = profiles.constFind(key);
    if (entry == profiles.constEnd()) return std::nullopt;
    const QJsonObject profile = entry->toObject();
    const std::optional<EQConfig> config =
        entry->isObject() ? EQSettings::configFrom(profile.value(bandGainsKey), profile.value(outputGainKey))
                          : std::nullopt;
    if (!config) {
        EQLog::trace("device profile of " + identity + " is unusable — using the stored configuration");
        return std::nullopt;
    }
    if (lastUsed(profile) + 1 != nextUse(profiles)) {
        markUsed(profiles, key, profile);
        SettingsStore::setValue(EQSettings::Key::deviceProfiles, profiles);
    }
    return config;
}

bool has(const std::string& identity) {
    const QJsonValue entry = storedProfiles(Reading::quiet).value(QString::fromStdString(identity));
    const QJsonObject profile = entry.toObject();
    return entry.isObject() && EQSettings::configFrom(profile.value(bandGainsKey), profile.value(outputGainKey));
}

void save(const std::string& identity, const EQConfig& config) {
    QJsonObject profiles = storedProfiles(Reading::quiet);
    QJsonObject profile;
    profile[bandGainsKey] = EQSettings::gainsValue(config.bands);
    profile[outputGainKey] = config.outputGain;
    markUsed(profiles, QString::fromStdString(identity), profile);
    prune(profiles);
    SettingsStore::setValue(EQSettings::Key::deviceProfiles, profiles);
}

} // namespace tolvo::DeviceProfiles
