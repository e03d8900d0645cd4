#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

typedef struct fftwf_plan_s* fftwf_plan;

namespace tolvo {

// Turns the most recent 1024 samples of the processed output into 16 smoothed bar heights in
// [0, 1]: a Hann-windowed real FFT whose bins are grouped into logarithmically spaced bands, mapped
// from -50 dB ... +10 dB and smoothed (fast rise, slow fall). The audio thread appends one mono
// sample per output frame; `levels()` runs on one control thread at a time.
//
// The ring is handed over under a sequence count: the audio thread never waits, and `levels()`
// copies again when a block was appended while it copied.
class SpectrumAnalyzer {
public:
    static constexpr int fftSize = 1024;
    static constexpr int bandCount = 16;

    // The FFT bins [lo, hi) that one band reads.
    struct BinRange {
        int lo = 0;
        int hi = 0;
    };
    static const std::array<BinRange, bandCount>& bandBins() noexcept;

    SpectrumAnalyzer();
    ~SpectrumAnalyzer();
    SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
    SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

    // Real time, one thread at a time: appends mono samples, oldest first.
    void append(const float* mono, std::int64_t frames) noexcept;
    // Real time: appends the mean of each frame's `channels` interleaved samples.
    void appendInterleaved(const float* samples, std::int64_t frames, int channels) noexcept;
    // Real time: appends (left + right) * 0.5 per frame.
    void appendPlanar(const float* left, const float* right, std::int64_t frames) noexcept;

    // Control: the new smoothed levels, one per band. Allocates only the returned list.
    std::vector<float> levels();

private:
    template <typename Mono>
    void appendMixed(std::int64_t frames, Mono mono) noexcept;
    // Control: the ring into samples_, oldest first, as it stood between two appends.
    void copyRing() noexcept;

    // Written by the audio thread only; odd `sequence_`: a block is being appended. The samples
    // and the index are stored with release and loaded with acquire, so a reader that saw any of
    // a block's stores also sees the odd count before them.
    std::array<std::atomic<float>, fftSize> ring_{};
    std::atomic<std::int64_t> writeIndex_{0}; // next slot, also the oldest sample
    std::atomic<std::uint64_t> sequence_{0};

    // Control side: the window, FFTW's aligned work buffers and plan, and the carried levels.
    std::array<float, fftSize> window_{};
    float* samples_ = nullptr;       // fftSize windowed samples
    float (*spectrum_)[2] = nullptr; // fftSize / 2 + 1 complex bins (fftwf_complex)
    std::array<float, fftSize / 2> magnitudes_{};
    fftwf_plan plan_ = nullptr;
    std::array<float, bandCount> smoothed_{};
};

} // namespace tolvo
