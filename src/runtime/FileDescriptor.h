#pragma once

#include <cstddef>
#include <system_error>

namespace tolvo {

// Owns one open file descriptor and closes it when it goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    ~FileDescriptor();

    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    std::error_code writeAll(const void* data, std::size_t size) const;
    // Closes now; a delayed write error (a full disk, a quota) shows here.
    std::error_code close();

private:
    int fd_;
};

// Writes all `size` bytes to `fd`, resuming after interruptions and short writes.
std::error_code writeAll(int fd, const void* data, std::size_t size);

// The error of the last failed system call (errno).
std::error_code lastSystemError();

} // namespace tolvo
