#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tolvo::test {

namespace {
std::atomic<std::size_t> allocations{0};
thread_local bool watched = false;

void* allocate(std::size_t size, std::size_t alignment) {
    if (watched) allocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    void* memory = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                         : std::malloc(size);
    if (!memory) throw std::bad_alloc();
    return memory;
}
} // namespace

void AllocationCounter::watchCurrentThread(bool watch) noexcept { watched = watch; }
std::size_t AllocationCounter::count() noexcept { return allocations.load(); }
void AllocationCounter::reset() noexcept { allocations.store(0); }

ScopedAllocationCheck::ScopedAllocationCheck() noexcept : start_(AllocationCounter::count()) {
    AllocationCounter::watchCurrentThread(true);
}
ScopedAllocationCheck::~ScopedAllocationCheck() { AllocationCounter::watchCurrentThread(false); }
std::size_t ScopedAllocationCheck::allocations() const noexcept { return AllocationCounter::count() - start_; }

} // namespace tolvo::test

using tolvo::test::allocate;

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, static_cast<std::size_t>(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, static_cast<std::size_t>(alignment)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return allocate(size, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return allocate(size, 0); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
