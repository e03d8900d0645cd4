#include "dsp/SpectrumAnalyzer.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

namespace tolvo {

namespace {

// FFTW's planner keeps global state: plans are made and destroyed under one process-wide mutex.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::array<SpectrumAnalyzer::BinRange, SpectrumAnalyzer::bandCount> makeBandBins() {
    std::array<SpectrumAnalyzer::BinRange, SpectrumAnalyzer::bandCount> bins{};
    for (int b = 0; b < SpectrumAnalyzer::bandCount; ++b) {
        const auto edge = [](int i) {
            return static_cast<int>(std::pow(511.0, static_cast<double>(i) / SpectrumAnalyzer::bandCount));
        };
        const int lo = std::max(edge(b), 1);
        const int hi = std::max(std::min(edge(b + 1), SpectrumAnalyzer::fftSize / 2), lo + 1);
        bins[b] = {lo, hi};
    }
    return bins;
}

} // namespace

const std::array<SpectrumAnalyzer::BinRange, SpectrumAnalyzer::bandCount>& SpectrumAnalyzer::bandBins() noexcept {
    static const auto bins = makeBandBins();
    return bins;
}

SpectrumAnalyzer::SpectrumAnalyzer() {
    // Normalised Hann: sqrt(2/3) scaling gives the window a mean square of 1.
    for (int n = 0; n < fftSize; ++n)
        window_[n] = static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * n / fftSize)));
    bandBins(); // builds the shared table here rather than on the first levels()

    samples_ = fftwf_alloc_real(fftSize);
    spectrum_ = fftwf_alloc_complex(fftSize / 2 + 1);
    {
        // Estimated, not measured: the analyzer is made on the main thread as a path starts, and
        // measuring the fastest of FFTW's algorithms there takes over 100 ms; an estimated plan
        // takes microseconds and runs a 1024-point transform in about the same time.
        std::lock_guard guard(plannerMutex());
        plan_ = fftwf_plan_dft_r2c_1d(fftSize, samples_, spectrum_, FFTW_ESTIMATE);
    }
}

SpectrumAnalyzer::~SpectrumAnalyzer() {
    {
        std::lock_guard guard(plannerMutex());
        fftwf_destroy_plan(plan_);
    }
    fftwf_free(spectrum_);
    fftwf_free(samples_);
}

void SpectrumAnalyzer::append(const float* mono, std::int64_t frames) noexcept {
    appendMixed(frames, [mono](std::int64_t i) { return mono[i]; });
}

void SpectrumAnalyzer::appendInterleaved(const float* samples, std::int64_t frames, int channels) noexcept {
    if (channels < 1) return;
    const float count = static_cast<float>(channels);
    appendMixed(frames, [samples, channels, count](std::int64_t i) {
        const float* frame = samples + i * channels;
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += frame[c];
        return sum / count;
    });
}

void SpectrumAnalyzer::appendPlanar(const float* left, const float* right, std::int64_t frames) noexcept {
    appendMixed(frames, [left, right](std::int64_t i) { return (left[i] + right[i]) * 0.5f; });
}

template <typename Mono>
void SpectrumAnalyzer::appendMixed(std::int64_t frames, Mono mono) noexcept {
    if (frames < 1) return;
    // Only the newest fftSize frames survive a long block; skipping the rest leaves the ring and
    // its index exactly as storing every frame would, and bounds the time an append takes.
    const std::int64_t skipped = std::max<std::int64_t>(frames - fftSize, 0);
    const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::int64_t index = (writeIndex_.load(std::memory_order_relaxed) + skipped) % fftSize;
    for (std::int64_t i = skipped; i < frames; ++i) {
        ring_[index].store(mono(i), std::memory_order_release);
        index = index + 1 == fftSize ? 0 : index + 1;
    }
    writeIndex_.store(index, std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
}

void SpectrumAnalyzer::copyRing() noexcept {
    for (;;) {
        const std::uint64_t before = sequence_.load(std::memory_order_acquire);
        if (before % 2 == 0) {
            const std::int64_t oldest = writeIndex_.load(std::memory_order_acquire);
            for (int i = 0; i < fftSize; ++i)
                samples_[i] = ring_[(oldest + i) % fftSize].load(std::memory_order_acquire);
            // Ordered after the acquiring loads above: unchanged means no append overlapped them.
            if (sequence_.load(std::memory_order_relaxed) == before) return;
        }
        std::this_thread::yield(); // an append takes about a microsecond
    }
}

std::vector<float> SpectrumAnalyzer::levels() {
    copyRing();
    for (int n = 0; n < fftSize; ++n) samples_[n] *= window_[n];

    fftwf_execute(plan_);

    // FFTW's forward transform is unnormalised, X[k] = sum x[n] e^(-2 pi i k n / N). Bin 0 (DC) is
    // not shown.
    const fftwf_complex* bins = spectrum_;
    for (int k = 1; k < fftSize / 2; ++k)
        magnitudes_[k] = std::sqrt(bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1]) / 128.0f;

    const auto& ranges = bandBins();
    for (int b = 0; b < bandCount; ++b) {
        const float p = *std::max_element(magnitudes_.begin() + ranges[b].lo, magnitudes_.begin() + ranges[b].hi);
        const float dB = 20.0f * std::log10(std::max(p, 1e-7f));
        const auto level = static_cast<float>(std::clamp((static_cast<double>(dB) + 50.0) / 60.0, 0.0, 1.0));
        const float old = smoothed_[b];
        smoothed_[b] = old + (level - old) * (old < level ? 0.6f : 0.18f);
    }
    return {smoothed_.begin(), smoothed_.end()};
}

} // namespace tolvo
