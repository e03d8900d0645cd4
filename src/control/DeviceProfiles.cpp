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

// The stored profiles; an empty object when there are none or the stored value is not an object,
// which a read traces and a write replaces.
enum class Use { read, write };
QJsonObject storedProfiles(Use use) {
    const QJsonValue stored = SettingsStore::value(EQSettings::Key::deviceProfiles);
    if (stored.isObject()) return stored.toObject();
    if (!stored.isUndefined() && use == Use::read)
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

std::optional<EQConfig> configOf(const QJsonValue& entry) {
    if (!entry.isObject()) return std::nullopt;
    const QJsonObject profile = entry.toObject();
    return EQSettings::configFrom(profile.value(bandGainsKey), profile.value(outputGainKey));
}

} // namespace

std::optional<EQConfig> load(const std::string& identity) {
    QJsonObject profiles = storedProfiles(Use::read);
    const QString key = QString::fromStdString(identity);
    const auto entry = profiles.constFind(key);
    if (entry == profiles.constEnd()) return std::nullopt;
    const QJsonObject profile = entry->toObject();
    const std::optional<EQConfig> config = configOf(*entry);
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
    const QJsonValue stored = SettingsStore::value(EQSettings::Key::deviceProfiles);
    return stored.isObject() && configOf(stored.toObject().value(QString::fromStdString(identity))).has_value();
}

void save(const std::string& identity, const EQConfig& config) {
    QJsonObject profiles = storedProfiles(Use::write);
    QJsonObject profile;
    profile[bandGainsKey] = EQSettings::gainsValue(config.bands);
    profile[outputGainKey] = config.outputGain;
    markUsed(profiles, QString::fromStdString(identity), profile);
    prune(profiles);
    SettingsStore::setValue(EQSettings::Key::deviceProfiles, profiles);
}

} // namespace tolvo::DeviceProfiles
