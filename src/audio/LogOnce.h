#pragma once

#include <atomic>

namespace tolvo {

// A one-shot latch for a report from a real-time thread: tryFire answers true once per instance,
// to whichever thread asks first. Lock-free, so the audio thread may ask every cycle.
class LogOnce {
public:
    bool tryFire() noexcept { return !fired_.exchange(true, std::memory_order_acq_rel); }

private:
    std::atomic<bool> fired_{false};
};

} // namespace tolvo
