#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace tolvo::bench {

// Each benchmark times a plain reference implementation in the same process, right before its own
// loop, and reports how many times faster the real one is. Both run on the same noisy machine at
// the same moment, so the ratio is meaningful where absolute figures are not.
class ReferenceRatio {
public:
    using Clock = std::chrono::steady_clock;

    // Times `reference` for at least `minimum`, then starts the clock for the measured loop.
    template <typename Body>
    explicit ReferenceRatio(Body&& reference, std::chrono::milliseconds minimum = std::chrono::milliseconds{100}) {
        std::int64_t calls = 0;
        const auto start = Clock::now();
        Clock::duration elapsed{};
        do {
            reference();
            ++calls;
            elapsed = Clock::now() - start;
        } while (elapsed < minimum);
        referenceNs_ = std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls);
        start_ = Clock::now();
    }

    // After the state loop: reports `reference_ns` and `speedup` (reference time over ours).
    void report(benchmark::State& state) const {
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start_).count() /
                          static_cast<double>(state.iterations());
        state.counters["reference_ns"] = referenceNs_;
        state.counters["speedup"] = referenceNs_ / ns;
    }

private:
    double referenceNs_ = 0;
    Clock::time_point start_;
};

} // namespace tolvo::bench
