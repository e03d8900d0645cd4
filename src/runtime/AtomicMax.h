#pragma once

#include <atomic>

namespace tolvo {

// Raises `target` to `value` when that is larger, without a lock: the audio thread keeps a running
// maximum that a control thread reads and resets with `exchange`.
template <typename T>
void raiseTo(std::atomic<T>& target, T value) noexcept {
    T seen = target.load(std::memory_order_relaxed);
    while (seen < value && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

} // namespace tolvo
