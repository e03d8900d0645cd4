#pragma once

#include <QJsonValue>
#include <QString>

#include <filesystem>
#include <optional>

namespace tolvo {

// The per-user typed key-value store: one JSON object in $XDG_CONFIG_HOME/tolvo/settings.json.
// Numbers, Booleans, strings and arrays keep their JSON types, so readers can tell a stored number
// from a stored string. Values live in memory and every change replaces the file atomically; the
// file is read again whenever it changed on disk (an edit by hand, another instance), so a write
// never drops a key it did not set. Thread-safe. Never fails: problems with the file are traced.
//
// A file that cannot be read or is not a JSON object reads as empty. It is left untouched until the
// next change, which first renames it beside itself ("settings.json.corrupt", numbered when that
// name is taken), so the user's file is never overwritten.
namespace SettingsStore {

// The settings file; empty when there is no configuration folder.
std::optional<std::filesystem::path> filePath();

// The stored value, undefined when absent.
QJsonValue value(const QString& key);
void setValue(const QString& key, const QJsonValue& value);

// Typed accessors: a missing value, or one of another type, reads as 0 or false.
double doubleValue(const QString& key);
bool boolValue(const QString& key);
void setDouble(const QString& key, double value);
void setBool(const QString& key, bool value);

} // namespace SettingsStore

} // namespace tolvo
