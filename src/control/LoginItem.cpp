#include "control/LoginItem.h"

#include "control/ConfigDirectory.h"
#include "diagnostics/EQLog.h"

#include <QFile>
#include <QSaveFile>

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tolvo::LoginItem {

namespace {

// The running program. A program replaced on disk while running (an upgrade) is linked as
// "<path> (deleted)"; the new file at the same path is the one to start next time.
std::optional<std::filesystem::path> ownProgram(std::string& error) {
    std::error_code code;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code) {
        error = "cannot find the program's own path: " + code.message();
        return std::nullopt;
    }
    constexpr std::string_view deleted = " (deleted)";
    if (std::string text = program.string(); text.ends_with(deleted) && !std::filesystem::exists(program, code))
        program = text.substr(0, text.size() - deleted.size());
    return program;
}

// Whether `program` is what "tolvo" names on the PATH, as for an installed TOLVO: the entry then
// names it by that, so it keeps working when a package moves it or an upgrade replaces it.
bool isTheInstalledProgram(const std::filesystem::path& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view folders(path);
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue; // a relative entry depends on the working folder
        const std::filesystem::path candidate = std::filesystem::path(folder) / "tolvo";
        std::error_code code;
        if (::access(candidate.c_str(), X_OK) != 0 || !std::filesystem::is_regular_file(candidate, code)) continue;
        // The first one found is what a login session would start.
        return std::filesystem::equivalent(candidate, program, code);
    }
    return false;
}

std::optional<std::string> writeEntry(const std::filesystem::path& entry) {
    std::string error;
    const auto program = ownProgram(error);
    if (!program) return error;
    if (const auto folderError = ConfigDirectory::create(entry.parent_path())) return folderError;

    // TryExec: once the program is gone the session skips the entry instead of failing to start it.
    const bool byName = isTheInstalledProgram(*program);
    const std::string content = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=TOLVO\n"
                                "Comment=System-wide equalizer\n"
                                "TryExec=" + (byName ? std::string("tolvo") : stringValue(program->string())) + "\n"
                                "Exec=" + (byName ? std::string("tolvo") : execValue(*program)) + " --login\n"
                                "Terminal=false\n";
    QSaveFile file(QString::fromStdString(entry.string()));
    if (!file.open(QIODevice::WriteOnly) || file.write(content.data(), static_cast<qint64>(content.size())) !=
                                                 static_cast<qint64>(content.size()) ||
        !file.commit())
        return "cannot write " + entry.string() + ": " + file.errorString().toStdString();
    return std::nullopt;
}

std::optional<std::string> removeEntry(const std::filesystem::path& entry) {
    std::error_code code;
    if (!std::filesystem::exists(std::filesystem::symlink_status(entry, code))) return std::nullopt;
    QFile file(QString::fromStdString(entry.string()));
    if (!file.remove()) return "cannot remove " + entry.string() + ": " + file.errorString().toStdString();
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

std::optional<std::filesystem::path> entryPath() {
    auto folder = ConfigDirectory::path();
    if (!folder) return std::nullopt;
    return *folder / "autostart" / "tolvo.desktop";
}

bool isEnabled() {
    const auto entry = entryPath();
    if (!entry) return false;
    QFile file(QString::fromStdString(entry->string()));
    std::error_code code;
    if (!std::filesystem::is_regular_file(*entry, code) || !file.open(QIODevice::ReadOnly)) return false;

    bool inEntryGroup = false;
    bool sawEntryGroup = false;
    while (!file.atEnd()) {
        const std::string line = trimmed(file.readLine().toStdString());
        if (line.starts_with('[')) {
            inEntryGroup = line == "[Desktop Entry]";
            sawEntryGroup = sawEntryGroup || inEntryGroup;
            continue;
        }
        const auto equals = line.find('=');
        if (!inEntryGroup || equals == std::string::npos) continue;
        const std::string key = trimmed(std::string_view(line).substr(0, equals));
        const std::string value = trimmed(std::string_view(line).substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return sawEntryGroup;
}

bool setEnabled(bool on) {
    const auto entry = entryPath();
    std::optional<std::string> error;
    if (!entry)
        error = "neither XDG_CONFIG_HOME nor HOME is set";
    else
        error = on ? writeEntry(*entry) : removeEntry(*entry);
    if (error) EQLog::trace(std::string("login item ") + (on ? "register" : "unregister") + " failed: " + *error);
    return isEnabled();
}

std::string stringValue(std::string_view text) {
    std::string value;
    for (const char c : text) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

std::string execValue(const std::filesystem::path& program) {
    // Quoted as one argument: double quotes around it, and ", `, $ and \ escaped with a backslash;
    // a literal % doubled, as it would start a field code.
    std::string quoted = "\"";
    for (const char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    // Then the string syntax of the entry file, which is undone before the quoting is read.
    return stringValue(quoted);
}

} // namespace tolvo::LoginItem
