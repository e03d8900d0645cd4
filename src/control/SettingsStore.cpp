#include "control/SettingsStore.h"

#include "control/ConfigDirectory.h"
#include "diagnostics/EQLog.h"
#include "runtime/Clock.h"
#include "runtime/MainLoop.h"
#include "runtime/RegularFile.h"
#include "runtime/SerialQueue.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace tolvo::SettingsStore {

namespace {

// Far more than the store ever writes; anything larger is not ours to carry along.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr std::chrono::nanoseconds kWriteInterval = std::chrono::milliseconds(500);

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

// Why a file on disk gives no values: it cannot be read at all, or its content is not a JSON object.
enum class Unusable { no, unreadable, corrupt };

const char* wordFor(Unusable kind) { return kind == Unusable::corrupt ? "corrupt" : "unreadable"; }

struct Reading {
    Unusable unusable = Unusable::no;
    std::string problem;
    QJsonObject values;
};

Reading unreadable(std::string problem) { return {Unusable::unreadable, std::move(problem), {}}; }

Reading readSettings(const std::filesystem::path& path) {
    const RegularFile file = RegularFile::read(path, kMaxFileBytes);
    if (!file.bytes) return unreadable(file.description);
    const QByteArray bytes = QByteArray::fromStdString(*file.bytes);

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return {Unusable::corrupt, (error.errorString() + " at offset " + QString::number(error.offset)).toStdString(), {}};
    if (!document.isObject()) return {Unusable::corrupt, "not a JSON object", {}};
    return {Unusable::no, {}, document.object()};
}

struct Store {
    std::mutex lock;
    bool loaded = false;
    std::optional<std::filesystem::path> path; // the file `values` belong to
    FileStamp stamp;                           // of that file when last read or written
    QJsonObject values;
    // Changes not in the file yet (an undefined value removes its key). They are laid again over
    // what an edit on disk brings in.
    std::map<QString, QJsonValue> unsaved;
    Unusable onDisk = Unusable::no;            // the file on disk is unusable and not ours to replace
    std::string lastFailure;                   // traced once until a write succeeds again
    std::uint64_t lastWriteNanos = 0;          // monotonic start of the last write, 0 for never
    bool wakeScheduled = false;
    bool writing = false;                      // the file changing on disk now is our own write
    SerialQueue writer{"com.tolvo.app.settings", SerialQueue::Priority::utility};
};

// Never destroyed: a change made while the process ends still finds its store.
Store& store() {
    static auto* instance = new Store;
    return *instance;
}

void load(Store& s, const std::filesystem::path& path) {
    s.values = {};
    s.onDisk = Unusable::no;
    s.stamp = stampOf(path);
    if (!s.stamp.exists) return;

    Reading reading = readSettings(path);
    s.values = std::move(reading.values);
    s.onDisk = reading.unusable;
    if (reading.unusable == Unusable::no) return;
    EQLog::trace("settings file " + path.string() + " " + wordFor(reading.unusable) + ": " + reading.problem +
                 " — using defaults");
}

// Follows the file to the current configuration folder and to changes made on disk.
void refresh(Store& s) {
    const auto current = filePath();
    if (s.loaded && s.path == current && (!current || s.writing || stampOf(*current) == s.stamp)) return;
    if (s.path != current) { // what was pending belongs to the folder left behind
        s.unsaved.clear();
        s.lastWriteNanos = 0;
        s.wakeScheduled = false;
    }
    s.loaded = true;
    s.path = current;
    s.lastFailure.clear();
    if (current) {
        load(s, *current);
    } else {
        s.values = {};
        s.onDisk = Unusable::no;
        s.stamp = {};
    }
    for (const auto& [key, value] : s.unsaved) s.values.insert(key, value);
}

void fail(Store& s, const std::string& message) {
    if (message == s.lastFailure) return; // a slider drag would repeat it on every write
    s.lastFailure = message;
    EQLog::trace(message);
}

// Renames the unusable file beside itself, never over an earlier copy.
bool keepAside(Store& s, const std::filesystem::path& path) {
    QFile file(qPath(path));
    for (int number = 1; number <= 100; ++number) {
        const QString aside = qPath(path) + ".corrupt" + (number > 1 ? "." + QString::number(number) : QString());
        if (file.rename(aside)) {
            EQLog::trace(std::string(wordFor(s.onDisk)) + " settings file kept as " + aside.toStdString());
            s.onDisk = Unusable::no;
            return true;
        }
        if (!QFile::exists(qPath(path))) { // removed meanwhile: nothing left to keep
            s.onDisk = Unusable::no;
            return true;
        }
        if (!QFile::exists(aside)) break;
    }
    fail(s, "settings file " + path.string() + " not written: cannot keep the " + wordFor(s.onDisk) + " file aside (" +
                file.errorString().toStdString() + ")");
    return false;
}

// On the writer queue. The file is written outside the lock, so readers and writers of values
// never wait for the disk.
void write() {
    Store& s = store();
    std::unique_lock guard(s.lock);
    if (s.unsaved.empty()) return;
    if (!s.path) {
        fail(s, "settings not saved: neither XDG_CONFIG_HOME nor HOME is set");
        return;
    }
    const std::filesystem::path path = *s.path;
    guard.unlock();
    const auto folderError = ConfigDirectory::create(path.parent_path());
    guard.lock();
    if (s.path != path || s.unsaved.empty()) return; // moved on to another folder meanwhile
    if (folderError) {
        fail(s, "settings file " + path.string() + " not written: " + *folderError);
        return;
    }
    if (s.onDisk != Unusable::no && !keepAside(s, path)) return;
    const QJsonObject snapshot = s.values;
    std::map<QString, QJsonValue> written = std::move(s.unsaved);
    s.unsaved.clear();
    s.writing = true;
    guard.unlock();

    const QByteArray content = QJsonDocument(snapshot).toJson(QJsonDocument::Compact);
    QSaveFile file(qPath(path));
    const bool saved = file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();

    guard.lock();
    s.writing = false;
    if (s.path != path) return; // the store moved on to another folder meanwhile
    if (!saved) {
        s.unsaved.merge(written); // keys changed meanwhile keep their newer value
        fail(s, "settings file " + path.string() + " not written: " + file.errorString().toStdString());
        return;
    }
    s.stamp = stampOf(path);
    s.lastFailure.clear();
}

void startWrite(Store& s, std::uint64_t now) {
    s.lastWriteNanos = now;
    s.writer.async(write);
}

// With the lock held: writes now when the last write is half a second old (or there is no main
// loop to wait on), else wakes up when it will be.
void scheduleWrite(Store& s) {
    if (s.unsaved.empty()) return;
    const std::uint64_t now = Clock::current().monotonicNanos();
    const auto sinceLast = std::chrono::nanoseconds(now - s.lastWriteNanos);
    // A clock that went back is another clock (a test's): the last write counts as long ago.
    if (s.lastWriteNanos == 0 || now < s.lastWriteNanos || sinceLast >= kWriteInterval || !MainLoop::hasCurrent()) {
        startWrite(s, now);
        return;
    }
    if (s.wakeScheduled) return;
    s.wakeScheduled = true;
    MainLoop::current().postAfter(kWriteInterval - sinceLast, [] {
        Store& woken = store();
        std::lock_guard guard(woken.lock);
        woken.wakeScheduled = false;
        scheduleWrite(woken);
    });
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
    s.unsaved.insert_or_assign(key, value);
    scheduleWrite(s);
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

void flush() {
    Store& s = store();
    {
        std::lock_guard guard(s.lock);
        if (!s.unsaved.empty()) startWrite(s, Clock::current().monotonicNanos());
    }
    s.writer.drain();
}

} // namespace tolvo::SettingsStore
