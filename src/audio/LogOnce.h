#pragma once

#include "runtime/ShortLock.h"

namespace tolvo {

// A one-shot latch for a log line on a real-time thread: the caller logs only when tryFire
// answers true, which it does once per instance.
class LogOnce {
public:
    bool tryFire() noexcept;

private:
    ShortLock lock_;
    bool fired_ = false;
};

} // namespace tolvo
