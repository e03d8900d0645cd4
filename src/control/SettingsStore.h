#pragma once

#include <QJsonValue>
#include <QString>

#include <filesystem>
#include <optional>

namespace tolvo {

// The per-user typed key-value store: one JSON object in $XDG_CONFIG_HOME/tolvo/settings.json.
// Numbers, Booleans, strings and arrays keep their JSON types, so readers can tell a stored number
// from a stored string. Thread-safe. Never fails: problems with the file are traced.
//
// Values live in memory: a change is seen by every reader at once, and the file is written behind
// it on a queue of its own, at most once per half second while values keep changing (the first
// change after a quiet spell is written at once). flush() writes what is still pending; the
// application calls it when it quits. The file is replaced atomically, so an abrupt end loses at
// most the last half second of changes, never the file. It is read again whenever it changed on
// disk (an edit by hand, another instance), so a write never drops a key it did not set.
//
// The file is read only when it is a regular file of at most 1 MiB, without waiting on what it
// names. One that cannot be read (a device, a pipe, a folder, too large, no permission) or that is
// not a JSON object reads as empty. It is left untouched until the next change, which first
// renames it beside itself ("settings.json.corrupt", numbered when that name is taken), so the
// user's file is never overwritten.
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

// Writes every change not yet in the file and waits until it is there. Not from the store's queue.
void flush();

} // namespace SettingsStore

} // namespace tolvo
