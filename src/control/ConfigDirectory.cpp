#include "control/ConfigDirectory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tolvo::ConfigDirectory {

std::optional<std::filesystem::path> path() {
    // A relative XDG_CONFIG_HOME is invalid and is ignored, as the base-directory rules say.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::filesystem::path(config);
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
        return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

std::optional<std::string> create(const std::filesystem::path& folder) {
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot create " + current.string() + ": " + std::generic_category().message(errno);
    }
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return "cannot create " + folder.string() + ": " + std::make_error_code(std::errc::not_a_directory).message();
    return std::nullopt;
}

} // namespace tolvo::ConfigDirectory
