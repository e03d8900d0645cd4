/*
 * Hands true to a single caller by testing and setting a flag under one lock.
 */
#include "audio/LogOnce.h"

#include <mutex>

namespace tolvo {

bool LogOnce::tryFire() noexcept {
    std::lock_guard guard(lock_);
    if (fired_) return false;
    fired_ = true;
    return true;
}

} // namespace tolvo
