#include "dsp/BiquadEQ.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <numbers>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvo {

namespace {

constexpr std::int64_t kNotReading = -1;
constexpr std::int64_t kChoosing = 2; // between announcing a block and knowing its bank

// Hard clip with minNum/maxNum semantics: a NaN leaves as +hardCeiling.
inline float clip(float x) noexcept {
    x = x < BiquadEQ::hardCeiling ? x : BiquadEQ::hardCeiling;
    return x > -BiquadEQ::hardCeiling ? x : -BiquadEQ::hardCeiling;
}

// A section with the poles of `s` that passes the signal unchanged (its zeros cancel them): with
// zero memory it gives its input back bit for bit, as a skipped section does.
BiquadEQ::Section passing(const BiquadEQ::Section& s) noexcept { return {1, s.a1, s.a2, s.a1, s.a2}; }

BiquadEQ::Section between(const BiquadEQ::Section& from, const BiquadEQ::Section& to, float t) noexcept {
    return {from.b0 + (to.b0 - from.b0) * t, from.b1 + (to.b1 - from.b1) * t, from.b2 + (to.b2 - from.b2) * t,
            from.a1 + (to.a1 - from.a1) * t, from.a2 + (to.a2 - from.a2) * t};
}

// Transposed direct form II over one channel of a block.
void filterChannel(float* x, std::int64_t stride, std::int64_t frames, const BiquadEQ::Section& s, float* z) noexcept {
    float z1 = z[0], z2 = z[1];
    for (std::int64_t i = 0; i < frames; ++i) {
        const float in = x[i * stride];
        const float y = z1 + s.b0 * in;
        x[i * stride] = y;
        z1 = z2 + (s.b1 * in - s.a1 * y);
        z2 = s.b2 * in - s.a2 * y;
    }
    z[0] = z1;
    z[1] = z2;
}

// The same in double precision, with the samples stored as float between sections.
void filterChannel(float* x, std::int64_t stride, std::int64_t frames, const CorrectionFilter::Coefficients& s,
                   double* z) noexcept {
    double z1 = z[0], z2 = z[1];
    for (std::int64_t i = 0; i < frames; ++i) {
        const double in = x[i * stride];
        const double y = z1 + s.b0 * in;
        x[i * stride] = static_cast<float>(y);
        z1 = z2 + (s.b1 * in - s.a1 * y);
        z2 = s.b2 * in - s.a2 * y;
    }
    z[0] = z1;
    z[1] = z2;
}

// The envelope step shared by every limiter form: returns the factor for the frame (1 below the
// ceiling) and advances the envelope.
struct Envelope {
    float e, attack, release, oneMinusAttack, oneMinusRelease;

    Envelope(float envelope, float attackCoefficient, float releaseCoefficient) noexcept
        : e(envelope), attack(attackCoefficient), release(releaseCoefficient),
          oneMinusAttack(1 - attackCoefficient), oneMinusRelease(1 - releaseCoefficient) {}

    // True when the frame must be scaled by limiterCeiling / e.
    bool advance(float peak) noexcept {
        if (e < peak) e = e * attack + oneMinusAttack * peak;
        else e = e * release + oneMinusRelease * peak;
        return e > BiquadEQ::limiterCeiling;
    }
};

#if defined(__SSE2__)
// Stereo kernel. A frame's left and right samples share one register (lanes 0 and 1), and the
// cascade is pipelined: at step s band b filters frame s - b, so the bands' recurrences run side
// by side instead of each waiting for the previous band to finish the block. Every sample goes
// through the same float operations in the same order as the plain loop, so results are
// bit-identical to it; the limiter runs as the last stage of the same loop.

constexpr int kMaxPipelined = 8;

struct InterleavedStereo {
    float* p;
    __m128 load(std::int64_t i) const noexcept {
        return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p + 2 * i));
    }
    void store(std::int64_t i, __m128 v) const noexcept { _mm_storel_pi(reinterpret_cast<__m64*>(p + 2 * i), v); }
};

struct PlanarStereo {
    float* left;
    float* right;
    __m128 load(std::int64_t i) const noexcept { return _mm_unpacklo_ps(_mm_load_ss(left + i), _mm_load_ss(right + i)); }
    void store(std::int64_t i, __m128 v) const noexcept {
        _mm_store_ss(left + i, v);
        _mm_store_ss(right + i, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
    }
};

struct StereoBiquad {
    __m128 b0, b1, b2, a1, a2, z1, z2;
    float* left;
    float* right;

    StereoBiquad() = default;
    StereoBiquad(const BiquadEQ::Section& s, float* leftState, float* rightState) noexcept
        : b0(_mm_set1_ps(s.b0)), b1(_mm_set1_ps(s.b1)), b2(_mm_set1_ps(s.b2)), a1(_mm_set1_ps(s.a1)),
          a2(_mm_set1_ps(s.a2)), z1(_mm_setr_ps(leftState[0], rightState[0], 0, 0)),
          z2(_mm_setr_ps(leftState[1], rightState[1], 0, 0)), left(leftState), right(rightState) {}

    using Vector = __m128;
    static __m128 handOn(__m128 y) noexcept { return y; }

    __m128 tick(__m128 x) noexcept {
        const __m128 y = _mm_add_ps(z1, _mm_mul_ps(b0, x));
        z1 = _mm_add_ps(z2, _mm_sub_ps(_mm_mul_ps(b1, x), _mm_mul_ps(a1, y)));
        z2 = _mm_sub_ps(_mm_mul_ps(b2, x), _mm_mul_ps(a2, y));
        return y;
    }

    void save() const noexcept {
        alignas(16) float v[4];
        _mm_store_ps(v, z1);
        left[0] = v[0];
        right[0] = v[1];
        _mm_store_ps(v, z2);
        left[1] = v[0];
        right[1] = v[1];
    }
};

// As StereoBiquad in double precision (both lanes of one register), for the correction.
struct StereoBiquadD {
    using Vector = __m128d;
    __m128d b0, b1, b2, a1, a2, z1, z2;
    double* left;
    double* right;

    StereoBiquadD() = default;
    StereoBiquadD(const CorrectionFilter::Coefficients& s, double* leftState, double* rightState) noexcept
        : b0(_mm_set1_pd(s.b0)), b1(_mm_set1_pd(s.b1)), b2(_mm_set1_pd(s.b2)), a1(_mm_set1_pd(s.a1)),
          a2(_mm_set1_pd(s.a2)), z1(_mm_setr_pd(leftState[0], rightState[0])),
          z2(_mm_setr_pd(leftState[1], rightState[1])), left(leftState), right(rightState) {}

    __m128d tick(__m128d x) noexcept {
        const __m128d y = _mm_add_pd(z1, _mm_mul_pd(b0, x));
        z1 = _mm_add_pd(z2, _mm_sub_pd(_mm_mul_pd(b1, x), _mm_mul_pd(a1, y)));
        z2 = _mm_sub_pd(_mm_mul_pd(b2, x), _mm_mul_pd(a2, y));
        return y;
    }
    // What the next section takes: the output as a float sample, as the plain loop stores it.
    static __m128d handOn(__m128d y) noexcept { return _mm_cvtps_pd(_mm_cvtpd_ps(y)); }

    void save() const noexcept {
        _mm_storel_pd(left, z1);
        _mm_storeh_pd(right, z1);
        _mm_storel_pd(left + 1, z2);
        _mm_storeh_pd(right + 1, z2);
    }
};

// Float frames seen as double pairs.
template <class Frames>
struct InDouble {
    Frames io;
    __m128d load(std::int64_t i) const noexcept { return _mm_cvtps_pd(io.load(i)); }
    void store(std::int64_t i, __m128d v) const noexcept { io.store(i, _mm_cvtpd_ps(v)); }
};

struct StereoLimiter {
    __m128 gain;
    Envelope envelope;

    __m128 operator()(__m128 y) noexcept {
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128 v = _mm_mul_ps(y, gain);
        const __m128 magnitude = _mm_and_ps(v, absMask);
        // Same comparisons as the scalar form, so a NaN never raises the peak.
        __m128 peak = _mm_max_ss(magnitude, _mm_setzero_ps());
        peak = _mm_max_ss(_mm_shuffle_ps(magnitude, magnitude, _MM_SHUFFLE(1, 1, 1, 1)), peak);
        __m128 out = v;
        if (envelope.advance(_mm_cvtss_f32(peak))) out = _mm_mul_ps(out, _mm_set1_ps(BiquadEQ::limiterCeiling / envelope.e));
        out = _mm_min_ps(out, _mm_set1_ps(BiquadEQ::hardCeiling));
        return _mm_max_ps(out, _mm_set1_ps(-BiquadEQ::hardCeiling));
    }
};

// Runs `Bands` sections over the block; with `Limit`, the limiter follows as the last stage.
template <int Bands, bool Limit, class Frames, class Stage>
void cascade(Frames io, std::int64_t frames, Stage* stages, StereoLimiter* limiter) noexcept {
    using Vector = typename Stage::Vector;
    if constexpr (Bands == 0) {
        if constexpr (Limit)
            for (std::int64_t i = 0; i < frames; ++i) io.store(i, (*limiter)(io.load(i)));
    } else {
        Stage f[Bands];
        for (int b = 0; b < Bands; ++b) f[b] = stages[b];
        Vector pending[Bands]; // pending[b]: band b-1's output waiting for band b
        for (int b = 0; b < Bands; ++b) pending[b] = Vector{};

        // Band b is busy at step s when 0 <= s - b < frames. Bands run in descending order so each
        // reads its input before the band below replaces it; indices stay constants after
        // unrolling, which keeps every stage in registers.
        auto step = [&](std::int64_t s, int first, int last) __attribute__((always_inline)) {
#pragma GCC unroll 8
            for (int b = Bands - 1; b >= 0; --b) {
                if (b < first || b > last) continue;
                const Vector y = f[b].tick(b == 0 ? io.load(s) : pending[b]);
                if (b + 1 < Bands) {
                    pending[b + 1] = Stage::handOn(y);
                } else if constexpr (Limit) {
                    io.store(s - b, (*limiter)(y));
                } else {
                    io.store(s - b, y);
                }
            }
        };
        const std::int64_t steps = frames + Bands - 1;
        std::int64_t s = 0;
        for (; s < Bands - 1; ++s) step(s, static_cast<int>(std::max<std::int64_t>(0, s - frames + 1)), static_cast<int>(s));
        for (; s < frames; ++s) step(s, 0, Bands - 1);
        for (; s < steps; ++s) step(s, static_cast<int>(s - frames + 1), Bands - 1);

        for (int b = 0; b < Bands; ++b) f[b].save();
    }
}

template <bool Limit, class Frames, class Stage>
void cascadeOf(int bands, Frames io, std::int64_t frames, Stage* stages, StereoLimiter* limiter) noexcept {
    switch (bands) {
    case 0: cascade<0, Limit>(io, frames, stages, limiter); break;
    case 1: cascade<1, Limit>(io, frames, stages, limiter); break;
    case 2: cascade<2, Limit>(io, frames, stages, limiter); break;
    case 3: cascade<3, Limit>(io, frames, stages, limiter); break;
    case 4: cascade<4, Limit>(io, frames, stages, limiter); break;
    case 5: cascade<5, Limit>(io, frames, stages, limiter); break;
    case 6: cascade<6, Limit>(io, frames, stages, limiter); break;
    case 7: cascade<7, Limit>(io, frames, stages, limiter); break;
    default: cascade<8, Limit>(io, frames, stages, limiter); break;
    }
}
#endif

} // namespace

BiquadEQ::BiquadEQ(std::int64_t bandCount, std::int64_t channels, double transitionSeconds)
    : bandCount_(bandCount), channelCount_(channels), coefficients_(std::make_unique<Section[]>(2 * bandCount)),
      readingBank_(kNotReading), state_(std::make_unique<float[]>(channels * bandCount * 2)),
      correctionCoefficients_(std::make_unique<CorrectionSection[]>(2 * correctionCapacity)),
      correctionState_(std::make_unique<double[]>(channels * correctionCapacity * 2)),
      transitionSeconds_(std::max(transitionSeconds, 0.0)), runs_(std::make_unique<BandRun[]>(bandCount)),
      correctionRun_(std::make_unique<CorrectionSection[]>(correctionCapacity)),
      correctionFrom_(std::make_unique<CorrectionSection[]>(correctionCapacity)),
      correctionFromState_(std::make_unique<double[]>(channels * correctionCapacity * 2)) {}

BiquadEQ::~BiquadEQ() = default;

void BiquadEQ::update(const std::vector<EQBand>& bands, double outputGainDB, double sampleRate, Transition transition) {
    outputGain_.store(static_cast<float>(std::pow(10.0, outputGainDB / 20)), std::memory_order_relaxed);

    // Slider drags send updates back to back, so the audio thread may still be copying the bank
    // this update would overwrite (the one published two updates ago). The audio thread announces
    // the bank it reads (see acquireBank); here we wait until that is not the target. The audio
    // side stays wait-free: a few stores and one load per block. The wait is bounded by the copy
    // of one bank at the start of a block.
    const std::int64_t target = 1 - activeBank_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst); // pairs with the fence in acquireBank
    for (;;) {
        const std::int64_t reading = readingBank_.load(std::memory_order_acquire);
        if (reading != target && reading != kChoosing) break;
        std::this_thread::yield();
    }

    designCorrection(&correctionCoefficients_[target * correctionCapacity], preampGain_[target], sampleRate);
    Section* bank = &coefficients_[target * bandCount_];
    const auto given = static_cast<std::int64_t>(bands.size());
    for (std::int64_t i = 0; i < bandCount_; ++i) {
        if (i >= given || bands[i].gain == 0) {
            bank[i] = Section{};
            continue;
        }
        const double A = std::pow(10.0, bands[i].gain / 40);
        const double f = std::min(bands[i].frequency, 0.45 * sampleRate);
        const double w = 2 * std::numbers::pi * f / sampleRate;
        const double alpha = std::sin(w) / (2 * bandQ);
        const double a0 = 1 + alpha / A;
        bank[i] = Section{static_cast<float>((1 + alpha * A) / a0), static_cast<float>(-2 * std::cos(w) / a0),
                          static_cast<float>((1 - alpha * A) / a0), static_cast<float>(-2 * std::cos(w) / a0),
                          static_cast<float>((1 - alpha / A) / a0)};
    }

    const double makeup = makeupGainDB(std::span(bands).first(static_cast<std::size_t>(std::min(bandCount_, given))));
    makeupGain_.store(makeup < 0 ? static_cast<float>(std::pow(10.0, makeup / 20)) : 1.0f, std::memory_order_relaxed);

    limiterAttack_.store(static_cast<float>(std::exp(-1 / (0.015 * sampleRate))), std::memory_order_relaxed);
    limiterRelease_.store(static_cast<float>(std::exp(-1 / (0.15 * sampleRate))), std::memory_order_relaxed);
    transitionFrames_.store(static_cast<std::int64_t>(std::llround(transitionSeconds_ * sampleRate)),
                            std::memory_order_relaxed);
    // What a glide leaves in a section's memory dies away with its poles; the lowest band's fall
    // by well over 100 dB in a quarter of a second.
    settleFrames_.store(static_cast<std::int64_t>(std::llround(0.25 * sampleRate)), std::memory_order_relaxed);
    bankAtOnce_[target].store(transition == Transition::atOnce, std::memory_order_relaxed);

    activeBank_.store(target, std::memory_order_release);
}

double BiquadEQ::makeupGainDB(std::span<const EQBand> bands) noexcept {
    double largest = 0; // only a boost lowers the output; NaN gains never compare greater
    for (const EQBand& band : bands) largest = band.gain > largest ? band.gain : largest;
    return -0.12 * largest;
}

void BiquadEQ::setCorrection(std::optional<CorrectionProfile> correction) { correction_ = std::move(correction); }

// The applied filters fill the first sections in order; the rest are identity and skipped.
void BiquadEQ::designCorrection(CorrectionSection* bank, std::atomic<float>& preamp, double sampleRate) const {
    std::fill_n(bank, correctionCapacity, CorrectionSection{});
    preamp.store(1, std::memory_order_relaxed);
    if (!correction_ || !correction_->enabled) return;
    preamp.store(static_cast<float>(std::pow(10.0, correction_->preamp / 20)), std::memory_order_relaxed);
    std::int64_t next = 0;
    for (const CorrectionFilter& filter : correction_->filters) {
        if (!filter.enabled || next == correctionCapacity) continue;
        bank[next++] = filter.design(sampleRate);
    }
}

void BiquadEQ::reset() noexcept {
    limiterEnvelope_ = 0;
    std::fill_n(state_.get(), channelCount_ * bandCount_ * 2, 0.0f);
    std::fill_n(correctionState_.get(), channelCount_ * correctionCapacity * 2, 0.0);
    takeAtOnce_ = true;
}

void BiquadEQ::resetFromFlat() noexcept {
    reset();
    std::fill_n(runs_.get(), bandCount_, BandRun{});
    runningGain_ = 1;
    glideTotal_ = glideDone_ = 0;
    takeAtOnce_ = false;
}

// Announce "choosing" before reading activeBank, then the bank itself. With the fences, an update
// that did not see the announcement published its bank before our load, so we read that one; an
// update that saw it waits. Either way nobody writes the bank we filter with until releaseBank.
std::int64_t BiquadEQ::acquireBank() noexcept {
    readingBank_.store(kChoosing, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::int64_t bank = activeBank_.load(std::memory_order_acquire);
    readingBank_.store(bank, std::memory_order_release);
    return bank;
}

void BiquadEQ::releaseBank() noexcept { readingBank_.store(kNotReading, std::memory_order_release); }

// Audio thread, at the start of a block: the published settings become the running ones, through a
// glide when they changed. The bank is read only here, so the guard covers a copy, not the block.
void BiquadEQ::takePublishedSettings() noexcept {
    const std::int64_t bank = acquireBank();
    const bool atOnce = takeAtOnce_ || bankAtOnce_[bank].load(std::memory_order_relaxed);
    const Section* published = &coefficients_[bank * bandCount_];
    // A new correction cross-fades from the one before, whose sections and memory it keeps for
    // that; its preamp glides as part of the gain.
    const CorrectionSection* correction = &correctionCoefficients_[bank * correctionCapacity];
    if (std::memcmp(correction, correctionRun_.get(), sizeof(CorrectionSection) * correctionCapacity) != 0) {
        const std::int64_t fade = atOnce ? 0 : transitionFrames_.load(std::memory_order_relaxed);
        if (fade > 0) {
            std::copy_n(correctionRun_.get(), correctionCapacity, correctionFrom_.get());
            std::copy_n(correctionState_.get(), channelCount_ * correctionCapacity * 2, correctionFromState_.get());
        }
        crossfadeTotal_ = std::max<std::int64_t>(fade, 0);
        crossfadeDone_ = 0;
        std::copy_n(correction, correctionCapacity, correctionRun_.get());
        std::fill_n(correctionState_.get(), channelCount_ * correctionCapacity * 2, 0.0);
    }
    const float gain = makeupGain_.load(std::memory_order_relaxed) * outputGain_.load(std::memory_order_relaxed) *
                       preampGain_[bank].load(std::memory_order_relaxed);
    // Compared as bits: a NaN from a bad setting must not restart the glide at every block.
    bool unchanged = std::bit_cast<std::uint32_t>(gain) == std::bit_cast<std::uint32_t>(runningGain_);
    for (std::int64_t b = 0; b < bandCount_ && unchanged; ++b)
        unchanged = std::memcmp(&published[b], &runs_[b].published, sizeof(Section)) == 0;
    if (unchanged && !takeAtOnce_) {
        releaseBank();
        return;
    }
    const std::int64_t frames = transitionFrames_.load(std::memory_order_relaxed);
    if (atOnce || frames <= 0) {
        for (std::int64_t b = 0; b < bandCount_; ++b) {
            BandRun& run = runs_[b];
            run.published = run.active = published[b];
            run.glides = false;
            if (published[b].isIdentity()) {
                rest(run, b);
            } else {
                run.skipped = false;
                run.settling = 0;
            }
        }
        releaseBank();
        runningGain_ = gain;
        glideTotal_ = glideDone_ = 0;
        takeAtOnce_ = false;
        return;
    }
    // A change during a glide starts the next one from where this one has got to.
    const bool midGlide = glideDone_ < glideTotal_;
    const float t = midGlide ? static_cast<float>(glideDone_) / static_cast<float>(glideTotal_) : 1.0f;
    for (std::int64_t b = 0; b < bandCount_; ++b) {
        BandRun& run = runs_[b];
        run.published = published[b];
        if (run.skipped && published[b].isIdentity()) {
            run.glides = false; // at rest, and staying flat
            continue;
        }
        const Section current = run.skipped ? passing(published[b])
                                : run.glides  ? between(run.from, run.to, t)
                                              : run.active;
        run.from = current;
        run.to = published[b].isIdentity() ? passing(current) : published[b];
        run.glides = true;
        run.skipped = false;
        run.settling = 0;
    }
    releaseBank();
    glideFromGain_ = midGlide ? glideFromGain_ + (runningGain_ - glideFromGain_) * t : runningGain_;
    runningGain_ = gain;
    glideTotal_ = frames;
    glideDone_ = 0;
}

// Skipped from here on, with the memory of a band that passes the signal through.
void BiquadEQ::rest(BandRun& run, std::int64_t b) noexcept {
    run.skipped = true;
    run.settling = 0;
    for (std::int64_t c = 0; c < channelCount_; ++c) std::fill_n(stateOf(c, b), 2, 0.0f);
}

// After `frames` outside a glide: bands gone flat that have settled come to rest.
void BiquadEQ::settle(std::int64_t frames) noexcept {
    for (std::int64_t b = 0; b < bandCount_; ++b) {
        BandRun& run = runs_[b];
        if (run.settling <= 0) continue;
        run.settling -= frames;
        if (run.settling <= 0) rest(run, b);
    }
}

// The glide's frames, one at a time: every gliding section with coefficients interpolated for the
// frame, then the interpolated gain. `sample(i, c)` is frame i's channel c.
template <class Sample>
void BiquadEQ::glide(Sample sample, std::int64_t frames, std::int64_t channels, std::int64_t filtered) noexcept {
    const float total = static_cast<float>(glideTotal_);
    for (std::int64_t i = 0; i < frames; ++i) {
        const float t = static_cast<float>(glideDone_ + i + 1) / total;
        for (std::int64_t b = 0; b < bandCount_; ++b) {
            const BandRun& run = runs_[b];
            if (!run.glides) continue;
            const Section s = between(run.from, run.to, t);
            for (std::int64_t c = 0; c < filtered; ++c) {
                float* z = stateOf(c, b);
                const float in = sample(i, c);
                const float y = z[0] + s.b0 * in;
                z[0] = z[1] + (s.b1 * in - s.a1 * y);
                z[1] = s.b2 * in - s.a2 * y;
                sample(i, c) = y;
            }
        }
        const float gain = glideFromGain_ + (runningGain_ - glideFromGain_) * t;
        for (std::int64_t c = 0; c < channels; ++c) sample(i, c) *= gain;
    }
    glideDone_ += frames;
    if (glideDone_ < glideTotal_) return;
    glideTotal_ = glideDone_ = 0;
    const std::int64_t settleFrames = settleFrames_.load(std::memory_order_relaxed);
    for (std::int64_t b = 0; b < bandCount_; ++b) {
        BandRun& run = runs_[b];
        if (!run.glides) continue;
        run.glides = false;
        run.active = run.to;
        if (run.published.isIdentity()) run.settling = std::max<std::int64_t>(settleFrames, 1);
    }
}

// A NaN or infinite sample from a misbehaving application would otherwise stay in the filter
// memory and the envelope for good: a stuck channel at the clip level, or silence, until the next
// start. The bad block still comes out as the limiter makes it; the next one starts clean.
void BiquadEQ::clearNonFiniteState() noexcept {
    if (!std::isfinite(limiterEnvelope_)) limiterEnvelope_ = 0;
    float* state = state_.get();
    for (std::int64_t i = 0; i < channelCount_ * bandCount_ * 2; ++i) {
        if (!std::isfinite(state[i])) state[i] = 0;
    }
    double* correction = correctionState_.get();
    for (std::int64_t i = 0; i < channelCount_ * correctionCapacity * 2; ++i) {
        if (!std::isfinite(correction[i])) correction[i] = 0;
    }
}

namespace {

// One sample through the sections up to the first identity, in double precision.
double throughSections(const BiquadEQ::CorrectionSection* sections, double* state, double x) noexcept {
    for (std::int64_t k = 0; k < BiquadEQ::correctionCapacity && !BiquadEQ::isIdentity(sections[k]); ++k) {
        const BiquadEQ::CorrectionSection& s = sections[k];
        double* z = state + 2 * k;
        const double y = z[0] + s.b0 * x;
        z[0] = z[1] + (s.b1 * x - s.a1 * y);
        z[1] = s.b2 * x - s.a2 * y;
        x = y;
    }
    return x;
}

} // namespace

// Frame by frame, both corrections on the same input, the new one's share rising to the whole.
template <class Sample>
std::int64_t BiquadEQ::crossfade(Sample sample, std::int64_t frames, std::int64_t filtered) noexcept {
    const std::int64_t n = std::min(frames, crossfadeTotal_ - crossfadeDone_);
    const auto total = static_cast<double>(crossfadeTotal_);
    for (std::int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(crossfadeDone_ + i + 1) / total;
        for (std::int64_t c = 0; c < filtered; ++c) {
            const double in = sample(i, c);
            const double before = throughSections(correctionFrom_.get(), &correctionFromState_[2 * c * correctionCapacity], in);
            const double after = throughSections(correctionRun_.get(), correctionStateOf(c, 0), in);
            sample(i, c) = static_cast<float>(before + (after - before) * t);
        }
    }
    crossfadeDone_ += n;
    if (crossfadeDone_ >= crossfadeTotal_) crossfadeTotal_ = crossfadeDone_ = 0;
    return n;
}

void BiquadEQ::correctInterleaved(float* samples, std::int64_t frames, std::int64_t channels) noexcept {
    if (crossfadeDone_ < crossfadeTotal_) {
        const std::int64_t done = crossfade([&](std::int64_t i, std::int64_t c) -> float& { return samples[i * channels + c]; },
                                            frames, std::min(channelCount_, channels));
        samples += done * channels;
        frames -= done;
        if (frames <= 0) return;
    }
    const CorrectionSection* correction = correctionRun_.get();
    if (isIdentity(correction[0])) return;
#if defined(__SSE2__)
    if (channels == 2 && channelCount_ >= 2) return correctStereo(InterleavedStereo{samples}, frames);
#endif
    for (std::int64_t c = 0; c < std::min(channelCount_, channels); ++c) {
        for (std::int64_t k = 0; k < correctionCapacity && !isIdentity(correction[k]); ++k)
            filterChannel(samples + c, channels, frames, correction[k], correctionStateOf(c, k));
    }
}

void BiquadEQ::correctPlanar(float* left, float* right, std::int64_t frames) noexcept {
    if (crossfadeDone_ < crossfadeTotal_) {
        const std::int64_t done = crossfade([&](std::int64_t i, std::int64_t c) -> float& { return c == 0 ? left[i] : right[i]; },
                                            frames, std::min<std::int64_t>(channelCount_, 2));
        left += done;
        right += done;
        frames -= done;
        if (frames <= 0) return;
    }
    const CorrectionSection* correction = correctionRun_.get();
    if (isIdentity(correction[0])) return;
#if defined(__SSE2__)
    if (channelCount_ >= 2) return correctStereo(PlanarStereo{left, right}, frames);
#endif
    float* const buffers[] = {left, right};
    for (std::int64_t c = 0; c < std::min<std::int64_t>(channelCount_, 2); ++c) {
        for (std::int64_t k = 0; k < correctionCapacity && !isIdentity(correction[k]); ++k)
            filterChannel(buffers[c], 1, frames, correction[k], correctionStateOf(c, k));
    }
}

void BiquadEQ::processInterleaved(float* samples, std::int64_t frames, std::int64_t channels) noexcept {
    if (frames <= 0) return;
    takePublishedSettings();
    correctInterleaved(samples, frames, channels);
    std::int64_t gliding = 0;
    if (glideDone_ < glideTotal_) {
        gliding = std::min(frames, glideTotal_ - glideDone_);
        glide([&](std::int64_t i, std::int64_t c) -> float& { return samples[i * channels + c]; }, gliding, channels,
              std::min(channelCount_, channels));
        limitInterleaved(samples, gliding, channels, 1.0f);
    }
    float* const after = samples + gliding * channels;
    const std::int64_t restFrames = frames - gliding;
    if (restFrames > 0) {
#if defined(__SSE2__)
        if (channels == 2 && channelCount_ >= 2) {
            processStereo(InterleavedStereo{after}, restFrames);
            settle(restFrames);
            clearNonFiniteState();
            return;
        }
#endif
        const std::int64_t filtered = std::min(channelCount_, channels);
        for (std::int64_t c = 0; c < filtered; ++c) {
            for (std::int64_t b = 0; b < bandCount_; ++b) {
                if (!runs_[b].skipped) filterChannel(after + c, channels, restFrames, runs_[b].active, stateOf(c, b));
            }
        }
        limitInterleaved(after, restFrames, channels, runningGain_);
        settle(restFrames);
    }
    clearNonFiniteState();
}

void BiquadEQ::processPlanar(float* left, float* right, std::int64_t frames) noexcept {
    if (frames <= 0) return;
    takePublishedSettings();
    correctPlanar(left, right, frames);
    std::int64_t gliding = 0;
    if (glideDone_ < glideTotal_) {
        gliding = std::min(frames, glideTotal_ - glideDone_);
        glide([&](std::int64_t i, std::int64_t c) -> float& { return c == 0 ? left[i] : right[i]; }, gliding, 2,
              std::min<std::int64_t>(channelCount_, 2));
        limitPlanar(left, right, gliding, 1.0f);
    }
    float* const restLeft = left + gliding;
    float* const restRight = right + gliding;
    const std::int64_t restFrames = frames - gliding;
    if (restFrames > 0) {
#if defined(__SSE2__)
        if (channelCount_ >= 2) {
            processStereo(PlanarStereo{restLeft, restRight}, restFrames);
            settle(restFrames);
            clearNonFiniteState();
            return;
        }
#endif
        float* const buffers[] = {restLeft, restRight};
        for (std::int64_t c = 0; c < std::min<std::int64_t>(channelCount_, 2); ++c) {
            for (std::int64_t b = 0; b < bandCount_; ++b) {
                if (!runs_[b].skipped) filterChannel(buffers[c], 1, restFrames, runs_[b].active, stateOf(c, b));
            }
        }
        limitPlanar(restLeft, restRight, restFrames, runningGain_);
        settle(restFrames);
    }
    clearNonFiniteState();
}

#if defined(__SSE2__)
template <class Frames>
void BiquadEQ::processStereo(Frames io, std::int64_t frames) noexcept {
    StereoLimiter limiter{_mm_set1_ps(runningGain_),
                          Envelope(limiterEnvelope_, limiterAttack_.load(std::memory_order_relaxed),
                                   limiterRelease_.load(std::memory_order_relaxed))};
    // Active sections in groups of up to kMaxPipelined; the last group carries the limiter.
    StereoBiquad group[kMaxPipelined];
    int size = 0;
    for (std::int64_t b = 0; b < bandCount_; ++b) {
        if (runs_[b].skipped) continue;
        if (size == kMaxPipelined) {
            cascade<kMaxPipelined, false>(io, frames, group, nullptr);
            size = 0;
        }
        group[size++] = StereoBiquad(runs_[b].active, stateOf(0, b), stateOf(1, b));
    }
    cascadeOf<true>(size, io, frames, group, &limiter);
    limiterEnvelope_ = limiter.envelope.e;
}

// The correction's sections in groups of up to kMaxPipelined, in double precision.
template <class Frames>
void BiquadEQ::correctStereo(Frames io, std::int64_t frames) noexcept {
    const CorrectionSection* bank = correctionRun_.get();
    StereoBiquadD group[kMaxPipelined];
    int size = 0;
    for (std::int64_t k = 0; k <= correctionCapacity; ++k) {
        const bool last = k == correctionCapacity || isIdentity(bank[k]);
        if (size == kMaxPipelined || (last && size > 0)) {
            cascadeOf<false>(size, InDouble<Frames>{io}, frames, group, nullptr);
            size = 0;
        }
        if (last) break;
        group[size++] = StereoBiquadD(bank[k], correctionStateOf(0, k), correctionStateOf(1, k));
    }
}
#endif

void BiquadEQ::limitInterleaved(float* samples, std::int64_t frames, std::int64_t channels, float g) noexcept {
    Envelope envelope(limiterEnvelope_, limiterAttack_.load(std::memory_order_relaxed),
                      limiterRelease_.load(std::memory_order_relaxed));
    for (std::int64_t i = 0; i < frames; ++i) {
        float* frame = samples + i * channels;
        float peak = 0;
        for (std::int64_t c = 0; c < channels; ++c) {
            frame[c] *= g;
            const float magnitude = std::fabs(frame[c]);
            if (magnitude > peak) peak = magnitude;
        }
        if (envelope.advance(peak)) {
            const float scale = limiterCeiling / envelope.e;
            for (std::int64_t c = 0; c < channels; ++c) frame[c] *= scale;
        }
        for (std::int64_t c = 0; c < channels; ++c) frame[c] = clip(frame[c]);
    }
    limiterEnvelope_ = envelope.e;
}

void BiquadEQ::limitPlanar(float* left, float* right, std::int64_t frames, float g) noexcept {
    Envelope envelope(limiterEnvelope_, limiterAttack_.load(std::memory_order_relaxed),
                      limiterRelease_.load(std::memory_order_relaxed));
    for (std::int64_t i = 0; i < frames; ++i) {
        left[i] *= g;
        right[i] *= g;
        float peak = 0;
        if (std::fabs(left[i]) > peak) peak = std::fabs(left[i]);
        if (std::fabs(right[i]) > peak) peak = std::fabs(right[i]);
        if (envelope.advance(peak)) {
            const float scale = limiterCeiling / envelope.e;
            left[i] *= scale;
            right[i] *= scale;
        }
        left[i] = clip(left[i]);
        right[i] = clip(right[i]);
    }
    limiterEnvelope_ = envelope.e;
}

} // namespace tolvo
