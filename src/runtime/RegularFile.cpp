#include "runtime/RegularFile.h"

#include "runtime/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvo {

namespace {

RegularFile failed(RegularFile::Problem problem, std::string description) {
    return {std::nullopt, problem, std::move(description)};
}

} // namespace

RegularFile RegularFile::read(const std::filesystem::path& path, std::size_t maxBytes) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return failed(Problem::system, lastSystemError().message());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failed(Problem::system, lastSystemError().message());
    if (!S_ISREG(info.st_mode)) return failed(Problem::notRegular, "not a regular file");
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<std::size_t>(info.st_size) > maxBytes) return failed(Problem::tooLarge, tooLarge);

    // One byte more than allowed shows a file that grew past the bound meanwhile.
    std::string bytes(maxBytes + 1, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(Problem::system, lastSystemError().message());
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    if (size > maxBytes) return failed(Problem::tooLarge, tooLarge);
    bytes.resize(size);
    return {std::move(bytes), Problem::none, {}};
}

} // namespace tolvo
