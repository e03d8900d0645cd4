#include "runtime/ShortLock.h"

namespace tolvo {

ShortLock::ShortLock() noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

ShortLock::~ShortLock() { pthread_mutex_destroy(&mutex_); }

void ShortLock::lock() noexcept { pthread_mutex_lock(&mutex_); }

bool ShortLock::try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }

void ShortLock::unlock() noexcept { pthread_mutex_unlock(&mutex_); }

} // namespace tolvo
