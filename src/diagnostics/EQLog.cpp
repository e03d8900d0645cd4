#include "diagnostics/EQLog.h"

#include "runtime/Clock.h"
#include "runtime/FileDescriptor.h"
#include "runtime/SerialQueue.h"
#include "runtime/UserTemporaryDirectory.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <mutex>
#include <sstream>

namespace tolvo::EQLog {

namespace {

constexpr const char* kIdentifier = "com.tolvo.app";
constexpr const char* kLogFileName = "tolvo-diagnostic.log";

// Never destroyed: tracing stays usable while other statics are torn down at exit.
SerialQueue& writeQueue() {
    static auto* queue = new SerialQueue("com.tolvo.app.log", SerialQueue::Priority::utility);
    return *queue;
}

std::mutex& fileLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::mutex observerLock;
std::function<void(const std::string&)> currentObserver;

void toSystemLog(const std::string& message) {
    // The journal keeps the category as a field of its own; without a journal, syslog.
    const int status = sd_journal_send("MESSAGE=%s", message.c_str(), "SYSLOG_IDENTIFIER=%s", kIdentifier,
                                       "TOLVO_CATEGORY=audio", "PRIORITY=%d", LOG_NOTICE, nullptr);
    if (status < 0) {
        static std::once_flag opened;
        std::call_once(opened, [] { openlog(kIdentifier, LOG_PID, LOG_USER); });
        syslog(LOG_NOTICE, "%s", message.c_str());
    }
}

// The user's locale, looked up once: finding it reads the locale files.
const std::locale& userLocale() {
    static const std::locale locale = [] {
        try {
            return std::locale("");
        } catch (const std::runtime_error&) {
            return std::locale::classic(); // an unknown locale in the environment
        }
    }();
    return locale;
}

// Hours, minutes and seconds in the user's locale, no date.
std::string timeOfDay() {
    const std::time_t now = std::chrono::system_clock::to_time_t(Clock::current().wallNow());
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream out;
    out.imbue(userLocale());
    out << std::put_time(&local, "%X");
    return out.str();
}

void writeAll(int fd, const std::string& text) { tolvo::writeAll(fd, text.data(), text.size()); }

// Told once on standard error (tracing its own failure would go round in circles): a log file
// that is a link, a pipe, a device or someone else's file is never written to.
void refuse(const std::filesystem::path& path, const std::string& why) {
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return;
    writeAll(STDERR_FILENO, "[tolvo] log file " + path.string() + " refused: " + why +
                                " — tracing to standard error and the system log only\n");
}

// Appends to an existing file; otherwise makes the file with this one line, written aside and
// moved into place. The file is opened without following a link and without waiting on a pipe.
void appendToFile(const std::string& line) {
    const auto path = UserTemporaryDirectory::file(kLogFileName);
    if (!path) return;
    std::lock_guard guard(fileLock());
    const FileDescriptor file(::open(path->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file) {
        struct stat info {};
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != getuid())
            refuse(*path, "not a regular file of ours");
        else
            file.writeAll(line.data(), line.size());
        return;
    }
    if (errno != ENOENT) {
        refuse(*path, lastSystemError().message());
        return;
    }
    std::string aside = path->string() + ".XXXXXX";
    FileDescriptor created(::mkostemp(aside.data(), O_CLOEXEC));
    if (!created) return;
    const bool ok = !created.writeAll(line.data(), line.size()) && !created.close();
    if (!ok || ::rename(aside.c_str(), path->c_str()) != 0) ::unlink(aside.c_str());
}

} // namespace

void trace(const std::function<std::string()>& message) {
    std::string text = message ? message() : std::string();
    trace(std::string_view(text));
}

void trace(std::string_view message) {
    std::string text(message);
    toSystemLog(text);
    {
        std::lock_guard guard(observerLock);
        if (currentObserver) currentObserver(text);
    }
    std::string fileLine = "[" + timeOfDay() + "] " + text + "\n";
    writeQueue().async([text = std::move(text), fileLine = std::move(fileLine)] {
        const std::string errLine = "[tolvo] " + text + "\n";
        writeAll(STDERR_FILENO, errLine);
        appendToFile(fileLine);
    });
}

std::optional<std::filesystem::path> diagnosticsDirectory() {
    std::filesystem::path cache;
    // A relative XDG_CACHE_HOME is invalid and is ignored, as the base-directory rules say.
    if (const char* folder = std::getenv("XDG_CACHE_HOME"); folder && folder[0] == '/')
        cache = folder;
    else if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
        cache = std::filesystem::path(home) / ".cache";
    else
        return std::nullopt;
    return cache / "tolvo" / "diagnostics" / ""; // marked as a directory
}

void flush() { writeQueue().drain(); }

void setObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard guard(observerLock);
    currentObserver = std::move(observer);
}

std::string describe(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

std::string describe(bool value) { return value ? "true" : "false"; }

std::string format(const char* pattern, ...) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{}); // kept for the process
    const locale_t previous = uselocale(cLocale);
    std::va_list arguments;
    va_start(arguments, pattern);
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, pattern, arguments);
    va_end(arguments);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), pattern, again);
        text.pop_back();
    }
    va_end(again);
    uselocale(previous);
    return text;
}

} // namespace tolvo::EQLog
