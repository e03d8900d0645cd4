#include "runtime/UserTemporaryDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tolvo::UserTemporaryDirectory {

std::optional<std::filesystem::path> path() {
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) return std::filesystem::path(tmpdir);
    return privateFolderIn("/tmp");
}

std::optional<std::filesystem::path> privateFolderIn(const std::filesystem::path& sharedRoot) {
    const uid_t uid = getuid();
    const std::string folder = (sharedRoot / ("tolvo-" + std::to_string(uid))).string();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;

    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != uid) return std::nullopt;
    if ((info.st_mode & 0077) != 0 && chmod(folder.c_str(), 0700) != 0) return std::nullopt;
    return std::filesystem::path(folder);
}

std::optional<std::filesystem::path> file(const std::filesystem::path& name) {
    auto directory = path();
    if (!directory) return std::nullopt;
    return *directory / name;
}

} // namespace tolvo::UserTemporaryDirectory
