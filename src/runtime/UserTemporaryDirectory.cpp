#include "runtime/UserTemporaryDirectory.h"

#include "runtime/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tolvo::UserTemporaryDirectory {

std::optional<std::filesystem::path> path() {
    const char* tmpdir = std::getenv("TMPDIR");
    return privateFolderIn(tmpdir && *tmpdir ? tmpdir : "/tmp");
}

std::optional<std::filesystem::path> privateFolderIn(const std::filesystem::path& sharedRoot) {
    const uid_t uid = getuid();
    const std::string folder = (sharedRoot / ("tolvo-" + std::to_string(uid))).string();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;

    // Checked and tightened through one descriptor, so nothing swapped in meanwhile is touched.
    const FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!opened || fstat(opened.get(), &info) != 0 || info.st_uid != uid) return std::nullopt;
    if ((info.st_mode & 0077) != 0 && fchmod(opened.get(), 0700) != 0) return std::nullopt;
    return std::filesystem::path(folder);
}

std::optional<std::filesystem::path> file(const std::filesystem::path& name) {
    auto directory = path();
    if (!directory) return std::nullopt;
    return *directory / name;
}

} // namespace tolvo::UserTemporaryDirectory
