#include "ReferenceRatio.h"

#include "dsp/StereoRingBuffer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

using namespace tolvo;

namespace {

constexpr std::int64_t capacityFrames = 48000;
constexpr std::int64_t primeFrames = 1920; // 40 ms
constexpr std::int64_t block = 512;

// The ring as it was before it resampled through a band-limited converter: linear interpolation at
// a fractional position, one sample at a time with a modulo for every index, and its proportional
// rate control, behind the lock the two sides then shared. The figure to compare with: what the
// better sound costs.
class ReferenceRing {
public:
    void write(const float* samples, std::int64_t count) {
        std::lock_guard guard(lock_);
        for (std::int64_t i = 0; i < count; ++i) {
            storage_[(writeIndex_ + i) % capacity_] = samples[i];
            peak_ = std::max(peak_, std::fabs(samples[i]));
        }
        writeIndex_ = (writeIndex_ + count) % capacity_;
        available_ = std::min(available_ + count, capacity_);
    }

    void read(float* left, float* right, std::int64_t frames) {
        std::lock_guard guard(lock_);
        if (!primed_) {
            if (available_ < prime_) return silence(left, right, frames);
            primed_ = true;
            ramp_ = 480;
        }
        if (available_ < 2 * frames + 4) {
            primed_ = false;
            return silence(left, right, frames);
        }
        const double e = static_cast<double>(available_ / 2 - prime_ / 2) / static_cast<double>(prime_ / 2) * 0.05;
        rate_ += (1.0 + std::clamp(e, -0.002, 0.002) - rate_) * 0.05;
        const std::int64_t n = capacity_ / 2;
        double pos = static_cast<double>(readIndex_ / 2) + fraction_;
        for (std::int64_t i = 0; i < frames; ++i) {
            const auto i0 = static_cast<std::int64_t>(std::floor(pos));
            const auto t = static_cast<float>(pos - static_cast<double>(i0));
            const std::int64_t j0 = i0 % n, j1 = (i0 + 1) % n;
            left[i] = storage_[2 * j0] + (storage_[2 * j1] - storage_[2 * j0]) * t;
            right[i] = storage_[2 * j0 + 1] + (storage_[2 * j1 + 1] - storage_[2 * j0 + 1]) * t;
            if (ramp_ > 0) {
                const float gain = static_cast<float>(480 - ramp_) / 480.0f;
                left[i] *= gain;
                right[i] *= gain;
                --ramp_;
            }
            pos += rate_;
        }
        const auto w = static_cast<std::int64_t>(std::floor(pos));
        available_ = std::max<std::int64_t>(available_ - 2 * (w - readIndex_ / 2), 0);
        readIndex_ = 2 * (w % n);
        fraction_ = pos - static_cast<double>(w);
    }

private:
    static void silence(float* left, float* right, std::int64_t frames) {
        for (std::int64_t i = 0; i < frames; ++i) left[i] = right[i] = 0;
    }

    std::mutex lock_;
    const std::int64_t capacity_ = 2 * capacityFrames;
    const std::int64_t prime_ = 2 * primeFrames;
    std::vector<float> storage_ = std::vector<float>(static_cast<std::size_t>(capacity_));
    std::int64_t writeIndex_ = 0, readIndex_ = 0, available_ = 0, ramp_ = 0;
    double fraction_ = 0, rate_ = 1.0;
    bool primed_ = false;
    float peak_ = 0;
};

// A steady stream: one 512-frame block written and one read per cycle, the ring at its target.
// Both sides keep one pace, so past its first half second the ring copies rather than converts:
// `speedup` is against the linear interpolation; `core_percent` is the share of one core the ring
// takes at the stream rate (the argument). The converter's own cost is the reference of the
// one-clock benchmark below.
void BM_StereoRingBufferWriteRead(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    std::vector<float> input(2 * block);
    for (std::int64_t i = 0; i < 2 * block; ++i) input[i] = static_cast<float>(std::sin(0.01 * i));
    std::vector<float> left(block), right(block), refLeft(block), refRight(block);

    StereoRingBuffer ring(capacityFrames, primeFrames, 8192, rate);
    ReferenceRing reference;
    for (std::int64_t i = 0; i < primeFrames; i += block) {
        ring.write(input.data(), 2 * block);
        reference.write(input.data(), 2 * block);
    }
    for (int cycle = 0; cycle < 200; ++cycle) { // also runs past the fade-in
        ring.write(input.data(), 2 * block);
        ring.read(left.data(), right.data(), block);
        reference.write(input.data(), 2 * block);
        reference.read(refLeft.data(), refRight.data(), block);
    }
    if (ring.snapshot().underruns != 0 || std::all_of(left.begin(), left.end(), [](float s) { return s == 0; }))
        return state.SkipWithError("the ring is not on its steady path");

    bench::ReferenceRatio ratio([&] {
        reference.write(input.data(), 2 * block);
        reference.read(refLeft.data(), refRight.data(), block);
        benchmark::ClobberMemory();
    });
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ring.write(input.data(), 2 * block);
        ring.read(left.data(), right.data(), block);
        benchmark::ClobberMemory();
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count() /
                      static_cast<double>(state.iterations());
    ratio.report(state);
    state.counters["core_percent"] = ns / (static_cast<double>(block) / rate * 1e9) * 100;
}

// The ring written and read on one clock, stamped as the graph stamps both sides, once it copies
// rather than converts, against the same ring on two clocks 100 ppm apart (converting), in the same
// run; `speedup` is how many times cheaper the one-clock ring is.
void BM_StereoRingBufferOneClock(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    std::vector<float> input(2 * block);
    for (std::int64_t i = 0; i < 2 * block; ++i) input[i] = static_cast<float>(std::sin(0.01 * i));
    std::vector<float> left(block), right(block);
    struct Clocked {
        StereoRingBuffer ring;
        double writerRate, written = 1, read = 1.02;
        void cycle(const std::vector<float>& input, std::vector<float>& left, std::vector<float>& right, double rate) {
            ring.write(input.data(), 2 * block, static_cast<std::uint64_t>(written * 1e9));
            written += double(block) / writerRate;
            ring.read(left.data(), right.data(), block, static_cast<std::uint64_t>(read * 1e9));
            read += double(block) / rate;
        }
    };
    Clocked one{StereoRingBuffer(capacityFrames, primeFrames, 8192, rate), rate};
    Clocked two{StereoRingBuffer(capacityFrames, primeFrames, 8192, rate), rate * (1 + 100e-6)};
    for (int cycle = 0; cycle < 400; ++cycle) { // past the fade-in, and long enough to tell one clock
        one.cycle(input, left, right, rate);
        two.cycle(input, left, right, rate);
    }
    if (one.ring.snapshot().readRate != 1.0 || two.ring.snapshot().readRate == 1.0)
        return state.SkipWithError("the rings are not on their steady paths");

    bench::ReferenceRatio ratio([&] {
        two.cycle(input, left, right, rate);
        benchmark::ClobberMemory();
    });
    for (auto _ : state) {
        one.cycle(input, left, right, rate);
        benchmark::ClobberMemory();
    }
    ratio.report(state);
}

} // namespace

BENCHMARK(BM_StereoRingBufferWriteRead)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StereoRingBufferOneClock)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);
