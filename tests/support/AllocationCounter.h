#pragma once

#include <cstddef>

namespace tolvo::test {

// Counts heap allocations on the threads that asked to be watched: operator new's and the C
// allocator's (malloc, calloc, realloc and the aligned forms), so C libraries on the audio path are
// covered too. Linked into every test binary; replaces operator new and, on glibc, the C allocator,
// or under a sanitizer counts through its allocator's hook. One atomic count and a thread-local
// flag: watched threads may allocate while others read it.
namespace AllocationCounter {

// Starts or stops watching the calling thread (thread-local, so other threads do not disturb it).
void watchCurrentThread(bool watch) noexcept;
// Allocations by watched threads since the last reset.
std::size_t count() noexcept;
void reset() noexcept;

} // namespace AllocationCounter

// Watches the calling thread for the lifetime of the scope; `allocations()` is what it saw.
class ScopedAllocationCheck {
public:
    ScopedAllocationCheck() noexcept;
    ~ScopedAllocationCheck();
    std::size_t allocations() const noexcept;

    ScopedAllocationCheck(const ScopedAllocationCheck&) = delete;
    ScopedAllocationCheck& operator=(const ScopedAllocationCheck&) = delete;

private:
    std::size_t start_;
};

} // namespace tolvo::test
