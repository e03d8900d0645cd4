#pragma once

#include <cstddef>

namespace tolvo::test {

// Counts heap allocations made through the global operator new on the threads that asked to be
// watched. Linked into every test binary; replaces the global operator new, or under a sanitizer
// counts through its allocator's hook (every allocation, malloc's too).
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
