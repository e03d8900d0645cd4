#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>

namespace tolvo {

// Figures that one real-time thread accumulates and control threads take and start over, without
// the real-time side ever waiting, locking or calling the kernel.
//
// Two slots. The writer adds to the active one; `take` makes the other one active, waits (on the
// control side) until the writer has left the first, reads it and clears it. The writer announces
// the slot it enters and checks that it is still the active one, the taker switches the slot and
// then looks at the announcement: with sequentially consistent order on both sides, one of them
// always sees the other, so no update is lost, counted twice or split between two takes.
template <typename Figures>
class SnapshotSlots {
    static_assert(std::is_trivially_copyable_v<Figures>);

public:
    // Real time, one thread: `update(Figures&)` adds to the figures of the current period.
    template <typename Update>
    void update(Update&& update) noexcept {
        int slot = active_.load();
        for (;;) {
            inside_.store(slot + 1);
            const int now = active_.load();
            if (now == slot) break;
            slot = now; // a take switched slots meanwhile (once a second at most)
        }
        update(slots_[slot]);
        inside_.store(0, std::memory_order_release);
    }

    // Control, any thread: the figures since the last take; the next period starts empty.
    Figures take() noexcept {
        std::lock_guard guard(takers_);
        const int old = active_.load(std::memory_order_relaxed);
        active_.store(1 - old);
        while (inside_.load() == old + 1) std::this_thread::yield(); // the writer leaves within one update
        const Figures result = slots_[old];
        slots_[old] = Figures{};
        return result;
    }

private:
    std::array<Figures, 2> slots_{};
    std::atomic<int> active_{0};
    std::atomic<int> inside_{0}; // 1 + the slot the writer is updating; 0 none
    std::mutex takers_;          // between control threads only
};

} // namespace tolvo
