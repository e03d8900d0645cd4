#include "control/SettingsStore.h"

#include "control/ConfigDirectory.h"
#include "diagnostics/EQLog.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <sys/stat.h>

#include <mutex>
#include <string>

namespace tolvo::SettingsStore {

namespace {

// What identifies one version of the file on disk, to notice changes made by others.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedSeconds = 0;
    long modifiedNanoseconds = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stampOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

QString qPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

struct Store {
    std::mutex lock;
    bool loaded = false;
    std::optional<std::filesystem::path> path; // the file `values` belong to
    FileStamp stamp;                           // of that file when last read or written
    QJsonObject values;
    bool keepAside = false;                    // the file on disk is unusable and not ours to replace
    std::string lastFailure;                   // traced once until a write succeeds again
};

Store& store() {
    static Store instance;
    return instance;
}

void load(Store& s, const std::filesystem::path& path) {
    s.values = {};
    s.keepAside = false;
    s.stamp = stampOf(path);
    if (!s.stamp.exists) return;

    QString problem;
    QFile file(qPath(path));
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError)
            problem = error.errorString() + " at offset " + QString::number(error.offset);
        else if (!document.isObject())
            problem = "not a JSON object";
        else
            s.values = document.object();
    }
    if (problem.isEmpty()) return;
    s.keepAside = true;
    EQLog::trace("settings file " + path.string() + " unreadable: " + problem.toStdString() + " — using defaults");
}

// Follows the file to the current configuration folder and to changes made on disk.
void refresh(Store& s) {
    const auto current = filePath();
    if (s.loaded && s.path == current && (!current || stampOf(*current) == s.stamp)) return;
    s.loaded = true;
    s.path = current;
    s.lastFailure.clear();
    if (current) {
        load(s, *current);
    } else {
        s.values = {};
        s.keepAside = false;
        s.stamp = {};
    }
}

void fail(Store& s, const std::string& message) {
    if (message == s.lastFailure) return; // a slider drag would repeat it on every step
    s.lastFailure = message;
    EQLog::trace(message);
}

// Renames the unusable file beside itself, never over an earlier copy.
bool keepAside(Store& s, const std::filesystem::path& path) {
    QFile file(qPath(path));
    for (int number = 1; number <= 100; ++number) {
        const QString aside = qPath(path) + ".corrupt" + (number > 1 ? "." + QString::number(number) : QString());
        if (file.rename(aside)) {
            EQLog::trace("unreadable settings file kept as " + aside.toStdString());
            s.keepAside = false;
            return true;
        }
        if (!QFile::exists(qPath(path))) { // removed meanwhile: nothing left to keep
            s.keepAside = false;
            return true;
        }
        if (!QFile::exists(aside)) break;
    }
    fail(s, "settings file " + path.string() + " not written: cannot keep the unreadable file aside (" +
                file.errorString().toStdString() + ")");
    return false;
}

void save(Store& s) {
    if (!s.path) {
        fail(s, "settings not saved: neither XDG_CONFIG_HOME nor HOME is set");
        return;
    }
    const std::filesystem::path& path = *s.path;
    if (const auto error = ConfigDirectory::create(path.parent_path())) {
        fail(s, "settings file " + path.string() + " not written: " + *error);
        return;
    }
    if (s.keepAside && !keepAside(s, path)) return;

    const QByteArray content = QJsonDocument(s.values).toJson(QJsonDocument::Indented);
    QSaveFile file(qPath(path));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        fail(s, "settings file " + path.string() + " not written: " + file.errorString().toStdString());
        return;
    }
    s.stamp = stampOf(path);
    s.lastFailure.clear();
}

} // namespace

std::optional<std::filesystem::path> filePath() {
    auto folder = ConfigDirectory::path();
    if (!folder) return std::nullopt;
    return *folder / "tolvo" / "settings.json";
}

QJsonValue value(const QString& key) {
    Store& s = store();
    std::lock_guard guard(s.lock);
    refresh(s);
    return s.values.value(key);
}

void setValue(const QString& key, const QJsonValue& value) {
    Store& s = store();
    std::lock_guard guard(s.lock);
    refresh(s);
    s.values.insert(key, value);
    save(s);
}

double doubleValue(const QString& key) {
    const QJsonValue stored = value(key);
    return stored.isDouble() ? stored.toDouble() : 0.0;
}

bool boolValue(const QString& key) {
    const QJsonValue stored = value(key);
    return stored.isBool() && stored.toBool();
}

void setDouble(const QString& key, double value) { setValue(key, value); }

void setBool(const QString& key, bool value) { setValue(key, value); }

} // namespace tolvo::SettingsStore
