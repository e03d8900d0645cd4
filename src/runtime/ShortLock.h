#pragma once

#include <pthread.h>

namespace tolvo {

// The one lock taken wherever a real-time audio thread meets another thread.
//
// A priority-inheriting, non-recursive pthread mutex: uncontended it is a single atomic
// compare-and-swap in user space (no system call, no allocation); contended, the waiter sleeps in
// the kernel and the holder is boosted to the waiter's priority, so a real-time thread never spins
// behind a preempted ordinary thread as it would with a spin lock. Holders keep it for a few loads
// and stores or one bounded copy, never while taking a second lock.
//
// Satisfies Lockable, so std::lock_guard and std::unique_lock work with it.
class ShortLock {
public:
    ShortLock() noexcept;
    ~ShortLock();

    ShortLock(const ShortLock&) = delete;
    ShortLock& operator=(const ShortLock&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
    pthread_mutex_t mutex_;
};

} // namespace tolvo
