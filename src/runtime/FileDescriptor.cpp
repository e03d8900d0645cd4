#include "runtime/FileDescriptor.h"

#include <unistd.h>

#include <cerrno>

namespace tolvo {

FileDescriptor::~FileDescriptor() { close(); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::error_code FileDescriptor::writeAll(const void* data, std::size_t size) const {
    return tolvo::writeAll(fd_, data, size);
}

std::error_code writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return lastSystemError();
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

std::error_code FileDescriptor::close() {
    if (fd_ < 0) return {};
    const int status = ::close(fd_);
    fd_ = -1;
    return status == 0 ? std::error_code() : lastSystemError();
}

std::error_code lastSystemError() { return {errno, std::system_category()}; }

} // namespace tolvo
