// The equalizer against the plain channel-band-frame loop, timed alternately on identical blocks in
// the same run, and on a signal decaying into silence against a steady one. Figures are
// nanoseconds per sample per filter section; the ratios are the point.
#include "dsp/BiquadEQ.h"
#include "dsp/EQConfig.h"
#include "dsp/EQPresets.h"
#include "runtime/Denormals.h"

#include "PlainEQReference.h"

#include "Noise.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

using tolvo::BiquadEQ;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000;
constexpr int kSections = 5;
constexpr int kChannels = 2;

// "Vocal": every one of the five bands is active.
std::vector<tolvo::EQBand> vocalBands() {
    tolvo::EQConfig config = tolvo::EQConfig::defaultConfig();
    tolvo::EQPresets::all()[1].applyTo(config);
    return config.bands;
}

// Repeating bursts that fade out and leave the filters ringing down through the subnormal range
// into silence for the rest of each 2.7-second cycle.
std::vector<float> decayingBursts() {
    constexpr std::size_t cycle = 1 << 17, burst = 4096;
    std::vector<float> samples(kChannels * cycle, 0.0f);
    const auto source = tolvo::bench::noise(kChannels * burst, 0.25f);
    for (std::size_t i = 0; i < kChannels * burst; ++i) samples[i] = source[i] * std::pow(1e-3f, float(i) / (kChannels * burst));
    return samples;
}

// Adds the seconds `body` takes to `total`; whatever fills the block before it stays untimed.
template <typename Body>
void addTimeOf(double& total, Body&& body) {
    const auto start = Clock::now();
    body();
    total += std::chrono::duration<double>(Clock::now() - start).count();
}

double nanosecondsPerSampleSection(double total, benchmark::State& state, std::int64_t frames) {
    return total * 1e9 / (double(state.iterations()) * double(frames) * kChannels * kSections);
}

void BM_BiquadEQVersusPlainLoop(benchmark::State& state) {
    tolvo::flushDenormals(); // as every audio thread does
    const std::int64_t frames = state.range(0);
    BiquadEQ eq(kSections, kChannels);
    eq.reset();
    eq.update(vocalBands(), 0, kRate);
    tolvo::test::PlainEQReference plain(kSections, kChannels);
    plain.load(eq);

    const auto input = tolvo::bench::noise(kChannels * frames, 0.25f);
    std::vector<float> block(input.size());
    double eqTime = 0, plainTime = 0;
    for (auto _ : state) {
        block = input;
        addTimeOf(eqTime, [&] { eq.processInterleaved(block.data(), frames, kChannels); });
        benchmark::DoNotOptimize(block.data());

        block = input;
        addTimeOf(plainTime, [&] { plain.process(block.data(), frames, kChannels); });
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["eq_ns"] = nanosecondsPerSampleSection(eqTime, state, frames);
    state.counters["plain_ns"] = nanosecondsPerSampleSection(plainTime, state, frames);
    state.counters["speedup"] = plainTime / eqTime;
}

void BM_BiquadEQDecayVersusSteady(benchmark::State& state) {
    tolvo::flushDenormals();
    const std::int64_t frames = state.range(0);
    BiquadEQ steady(kSections, kChannels), decaying(kSections, kChannels);
    for (auto* eq : {&steady, &decaying}) {
        eq->reset();
        eq->update(vocalBands(), 0, kRate);
    }
    const auto steadyInput = tolvo::bench::noise(kChannels * frames, 0.25f);
    const auto decayInput = decayingBursts();
    const std::size_t cycleFrames = decayInput.size() / kChannels;
    std::size_t position = 0;
    std::vector<float> block(steadyInput.size());
    double steadyTime = 0, decayTime = 0;
    for (auto _ : state) {
        block = steadyInput;
        addTimeOf(steadyTime, [&] { steady.processInterleaved(block.data(), frames, kChannels); });
        benchmark::DoNotOptimize(block.data());

        std::copy_n(decayInput.begin() + std::ptrdiff_t(kChannels * position), kChannels * frames, block.begin());
        position = (position + frames) % cycleFrames;
        addTimeOf(decayTime, [&] { decaying.processInterleaved(block.data(), frames, kChannels); });
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["steady_ns"] = nanosecondsPerSampleSection(steadyTime, state, frames);
    state.counters["decay_ns"] = nanosecondsPerSampleSection(decayTime, state, frames);
    state.counters["decay/steady"] = decayTime / steadyTime;
}

// What a change costs the audio thread: blocks that glide from one curve to another against the
// steady cascade, on identical input in the same run. With a change at every block (a slider
// dragged at the rate of the blocks, the worst case) every frame glides; "change_every_20" is one
// change per 20 blocks (about 5 per second at 1024 frames).
void BM_BiquadEQGlidingVersusSteady(benchmark::State& state) {
    tolvo::flushDenormals();
    const std::int64_t frames = state.range(0);
    const std::int64_t every = state.range(1);
    tolvo::EQConfig electro = tolvo::EQConfig::defaultConfig();
    tolvo::EQPresets::all()[2].applyTo(electro);
    const std::vector<tolvo::EQBand> curves[] = {vocalBands(), electro.bands};
    BiquadEQ steady(kSections, kChannels), gliding(kSections, kChannels);
    for (auto* eq : {&steady, &gliding}) {
        eq->reset();
        eq->update(curves[0], 0, kRate);
    }
    const auto input = tolvo::bench::noise(kChannels * frames, 0.25f);
    std::vector<float> block(input.size());
    double steadyTime = 0, glidingTime = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        block = input;
        addTimeOf(steadyTime, [&] { steady.processInterleaved(block.data(), frames, kChannels); });
        benchmark::DoNotOptimize(block.data());

        if (++n % every == 0) gliding.update(curves[(n / every) % 2], 0, kRate); // the control thread's part, untimed
        block = input;
        addTimeOf(glidingTime, [&] { gliding.processInterleaved(block.data(), frames, kChannels); });
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["steady_ns"] = nanosecondsPerSampleSection(steadyTime, state, frames);
    state.counters["gliding_ns"] = nanosecondsPerSampleSection(glidingTime, state, frames);
    state.counters["gliding/steady"] = glidingTime / steadyTime;
}

} // namespace

// At least one full decay cycle per measurement.
BENCHMARK(BM_BiquadEQVersusPlainLoop)->Arg(512)->Arg(1024);
BENCHMARK(BM_BiquadEQDecayVersusSteady)->Arg(512)->Arg(1024)->MinTime(1.0);
BENCHMARK(BM_BiquadEQGlidingVersusSteady)->ArgNames({"frames", "change_every"})->Args({1024, 1})->Args({1024, 20})->Args({256, 1});

BENCHMARK_MAIN();
