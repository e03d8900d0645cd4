#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVO_COUNT_THROUGH_SANITIZER 1
// The sanitizers' allocator interface (GCC ships the runtime without its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#elif defined(__GLIBC__)
// C libraries in the audio path (the sample-rate converter) allocate through malloc, not through
// operator new: count the C allocator too, by forwarding to glibc's own.
#define TOLVO_COUNTS_MALLOC 1
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}
#endif

namespace tolvo::test {

namespace {
std::atomic<std::size_t> allocations{0};
thread_local bool watched = false;

void count() noexcept {
    if (watched) allocations.fetch_add(1, std::memory_order_relaxed);
}

#ifdef TOLVO_COUNT_THROUGH_SANITIZER
// A sanitizer brings its own allocator and operator new: replacing them would hide what it checks
// (and, for the thread sanitizer, make every hand-over inside an uninstrumented library look like
// a race of ours). Its allocation hook counts instead, every allocation, malloc included.
void onAllocation(const volatile void*, std::size_t) { count(); }
void onFree(const volatile void*) {}
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onAllocation, onFree);
#else
void* allocate(std::size_t size, std::size_t alignment) {
#ifndef TOLVO_COUNTS_MALLOC
    count(); // else the C allocator below counts it
#endif
    if (size == 0) size = 1;
    void* memory = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                         : std::malloc(size);
    if (!memory) throw std::bad_alloc();
    return memory;
}
#endif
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

#ifdef TOLVO_COUNTS_MALLOC
extern "C" {
void* malloc(std::size_t size) {
    tolvo::test::count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    tolvo::test::count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    tolvo::test::count();
    return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    tolvo::test::count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    tolvo::test::count();
    *memory = __libc_memalign(alignment, size);
    return *memory ? 0 : ENOMEM;
}
}
#endif

#ifndef TOLVO_COUNT_THROUGH_SANITIZER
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
#endif
