#include "control/ExcludedApps.h"

#include "control/SettingsStore.h"
#include "diagnostics/EQLog.h"

#include <QJsonArray>

#include <algorithm>

namespace tolvo::ExcludedApps {

namespace {

// Why an entry cannot be kept; empty when it can.
std::string flaw(const QJsonValue& entry, const std::vector<std::string>& kept, std::string& name) {
    if (!entry.isString()) return "not a string";
    const std::optional<std::string> usable = normalized(entry.toString());
    if (!usable) return "not an application name";
    if (std::find(kept.begin(), kept.end(), *usable) != kept.end()) return "listed before";
    name = *usable;
    return {};
}

} // namespace

std::optional<std::string> normalized(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    if (std::any_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c.category() == QChar::Other_Control; }))
        return std::nullopt;
    std::string text = trimmed.toStdString();
    if (text.size() > maxNameBytes) return std::nullopt;
    return text;
}

std::vector<std::string> parse(const QJsonValue& value) {
    std::vector<std::string> names;
    if (value.isUndefined()) return names;
    if (!value.isArray()) {
        EQLog::trace("excludedApps is not an array — no application is left alone");
        return names;
    }
    const QJsonArray entries = value.toArray();
    for (qsizetype index = 0; index < entries.size(); ++index) {
        std::string name;
        const std::string why = flaw(entries.at(index), names, name);
        if (why.empty()) {
            names.push_back(std::move(name));
        } else {
            EQLog::trace("excludedApps entry " + std::to_string(index) + " dropped — " + why);
        }
    }
    return names;
}

std::vector<std::string> load() { return parse(SettingsStore::value(key)); }

void save(const std::vector<std::string>& names) {
    QJsonArray array;
    for (const std::string& name : names) array.append(QString::fromStdString(name));
    SettingsStore::setValue(key, array);
}

} // namespace tolvo::ExcludedApps
