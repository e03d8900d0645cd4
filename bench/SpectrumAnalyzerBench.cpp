#include "ReferenceRatio.h"

#include "dsp/SpectrumAnalyzer.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

using namespace tolvo;

namespace {

constexpr int N = SpectrumAnalyzer::fftSize;

// The same levels by the book: a direct DFT of the windowed block (twiddles from a table), then the
// same bands, decibels and smoothing.
class ReferenceSpectrum {
public:
    ReferenceSpectrum() {
        for (int n = 0; n < N; ++n) {
            window_[n] = static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * n / N)));
            cos_[n] = static_cast<float>(std::cos(2.0 * std::numbers::pi * n / N));
            sin_[n] = static_cast<float>(std::sin(2.0 * std::numbers::pi * n / N));
        }
    }

    void append(const float* mono, int frames) {
        for (int i = 0; i < frames; ++i) {
            ring_[writeIndex_] = mono[i];
            writeIndex_ = (writeIndex_ + 1) % N;
        }
    }

    std::vector<float> levels() {
        std::array<float, N> x;
        for (int i = 0; i < N; ++i) x[i] = ring_[(writeIndex_ + i) % N] * window_[i];
        std::array<float, N / 2> m{};
        for (int k = 1; k < N / 2; ++k) {
            float re = 0, im = 0;
            for (int n = 0; n < N; ++n) {
                const int phase = (k * n) % N;
                re += x[n] * cos_[phase];
                im -= x[n] * sin_[phase];
            }
            m[k] = std::sqrt(re * re + im * im) / 128.0f;
        }
        const auto& bins = SpectrumAnalyzer::bandBins();
        for (int b = 0; b < SpectrumAnalyzer::bandCount; ++b) {
            float p = 0;
            for (int k = bins[b].lo; k < bins[b].hi; ++k) p = std::max(p, m[k]);
            const float dB = 20.0f * std::log10(std::max(p, 1e-7f));
            const auto level = static_cast<float>(std::clamp((dB + 50.0) / 60.0, 0.0, 1.0));
            const float old = smoothed_[b];
            smoothed_[b] = old + (level - old) * (old < level ? 0.6f : 0.18f);
        }
        return {smoothed_.begin(), smoothed_.end()};
    }

private:
    std::array<float, N> ring_{}, window_{}, cos_{}, sin_{};
    int writeIndex_ = 0;
    std::array<float, SpectrumAnalyzer::bandCount> smoothed_{};
};

// Music-like test signal: a few partials and a little noise, longer than the ring.
std::vector<float> signal() {
    std::vector<float> s(3000);
    std::uint32_t noise = 12345;
    for (std::size_t n = 0; n < s.size(); ++n) {
        noise = noise * 1664525u + 1013904223u;
        s[n] = static_cast<float>(0.4 * std::sin(0.031 * n) + 0.2 * std::sin(0.37 * n) + 0.05 * std::sin(2.1 * n) +
                                  1e-3 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
    }
    return s;
}

void BM_SpectrumAnalyzerLevels(benchmark::State& state) {
    const auto input = signal();
    SpectrumAnalyzer analyzer;
    ReferenceSpectrum reference;
    analyzer.append(input.data(), static_cast<std::int64_t>(input.size()));
    reference.append(input.data(), static_cast<int>(input.size()));

    const auto ours = analyzer.levels(), theirs = reference.levels();
    for (int b = 0; b < SpectrumAnalyzer::bandCount; ++b)
        if (std::fabs(ours[b] - theirs[b]) > 1e-3f) return state.SkipWithError("reference disagrees");

    bench::ReferenceRatio ratio([&] { benchmark::DoNotOptimize(reference.levels()); });
    for (auto _ : state) benchmark::DoNotOptimize(analyzer.levels());
    ratio.report(state);
}

// The first analyzer of a process, made while the panel opens: FFTW's accumulated wisdom is
// forgotten before each one. The reference is a plan measured for the same transform, as FFTW
// plans when asked for its fastest.
void BM_SpectrumAnalyzerFirstConstruction(benchmark::State& state) {
    float* in = fftwf_alloc_real(N);
    fftwf_complex* out = fftwf_alloc_complex(N / 2 + 1);
    bench::ReferenceRatio ratio([&] {
        fftwf_forget_wisdom();
        fftwf_destroy_plan(fftwf_plan_dft_r2c_1d(N, in, out, FFTW_MEASURE));
    });
    for (auto _ : state) {
        fftwf_forget_wisdom();
        SpectrumAnalyzer analyzer;
        benchmark::DoNotOptimize(&analyzer);
    }
    ratio.report(state);
    fftwf_free(out);
    fftwf_free(in);
}

} // namespace

BENCHMARK(BM_SpectrumAnalyzerLevels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpectrumAnalyzerFirstConstruction)->Unit(benchmark::kMicrosecond);
