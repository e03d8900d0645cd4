#pragma once

#include "dsp/CorrectionProfile.h"
#include "dsp/EQBand.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tolvo {

// The signal path: a correction's preamp and filters, one peaking biquad per band in series, then
// output gain, automatic makeup gain and a peak limiter with a hard clip. One control thread calls
// `update`; the audio thread calls `processInterleaved` or `processPlanar`. They meet through two
// coefficient banks: `update` designs the bank the audio thread is not using and then publishes it.
//
// A change is never heard as a step: the audio thread glides from the coefficients and gain it
// runs with to the published ones, interpolating them frame by frame over `transitionSeconds`
// (a change during a glide starts the next one from where the first had got to). A section that
// goes flat glides to one with its own poles whose zeros cancel them, rather than to a bare
// pass-through, and one that comes back glides from such a section; a pole swept to the origin
// would ring. Once flat, a section runs that design a while longer, until what the glide left in
// its memory has died away, and is then skipped with zero memory: the state in which both a
// pass-through and the cancelling design pass the signal unchanged, so the section comes back from
// a state that fits the signal. Any section glides so, whatever filter it holds. After `reset` the
// next block takes the published settings at once: nothing sounds yet that a glide would protect.
//
// The audio thread is expected to have called flushDenormals() (runtime/Denormals.h): the filter
// memory of a signal decaying into silence otherwise turns subnormal and slows every operation.
class BiquadEQ {
public:
    // One normalised biquad (a0 divided out).
    struct Section {
        float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

        bool isIdentity() const noexcept { return b0 == 1 && b1 == 0 && b2 == 0; }
        friend bool operator==(const Section&, const Section&) = default;
    };

    static constexpr float limiterCeiling = 0.99f; // envelope level above which gain is reduced
    static constexpr float hardCeiling = 0.995f;   // absolute clip of every output sample
    // Long enough that the lowest band's own ringing follows the glide, short enough to follow a
    // slider.
    static constexpr double defaultTransitionSeconds = 0.02;
    static constexpr std::int64_t correctionCapacity = CorrectionProfile::maxAppliedFilters;
    static constexpr double bandQ = 1.4; // every band's peaking filter

    // The automatic makeup of these bands: -0.12 dB per dB of the largest boost, 0 without one.
    static double makeupGainDB(std::span<const EQBand> bands) noexcept;

    // Both banks start at identity, both gains at 1 and the limiter coefficients at 0. Everything
    // the audio thread touches is allocated here. A transition of 0 switches at the next block.
    BiquadEQ(std::int64_t bandCount, std::int64_t channels, double transitionSeconds = defaultTransitionSeconds);
    ~BiquadEQ();

    BiquadEQ(const BiquadEQ&) = delete;
    BiquadEQ& operator=(const BiquadEQ&) = delete;

    // --- control side -------------------------------------------------------------------------

    // How the audio thread goes over to published settings that differ from the running ones.
    enum class Transition {
        glide,  // over the glide's length
        atOnce, // from the next block: for sound that moves to another device, where nothing
                // heard before goes on
    };

    // Redesigns every section into the inactive bank (missing bands and bands at exactly 0 dB
    // become identity, extra bands are ignored), recomputes the gains and the limiter
    // coefficients, then publishes the bank. Waits, for as long as the audio thread takes to copy
    // a bank, while it still reads the one it would overwrite.
    void update(const std::vector<EQBand>& bands, double outputGainDB, double sampleRate,
                Transition transition = Transition::glide);
    // The correction the next update designs in front of the bands, for that update's rate: its
    // preamp and applied filters (beyond correctionCapacity ignored); none, or one switched off,
    // leaves the stage out. Its preamp glides with the gain; its filters cross-fade from the ones
    // before over the glide's length, the new ones starting from rest.
    void setCorrection(std::optional<CorrectionProfile> correction);

    // Clears the limiter envelope and the filter memory, and lets the next block take the published
    // settings without a glide. Only while the audio thread is not using the instance (or from the
    // audio thread itself between blocks).
    void reset() noexcept;
    // As reset, but the next block glides to the published settings from a flat curve at unit
    // gain: for a path that takes over sound playing unequalized, at its level.
    void resetFromFlat() noexcept;

    std::int64_t bandCount() const noexcept { return bandCount_; }
    std::int64_t channelCount() const noexcept { return channelCount_; }
    std::int64_t activeBank() const noexcept { return activeBank_.load(std::memory_order_acquire); }
    Section section(std::int64_t bank, std::int64_t band) const noexcept {
        return coefficients_[bank * bandCount_ + band];
    }
    // The correction runs in double precision: its filters may sit at 20 Hz at 96 kHz, where float
    // coefficients and memory miss the designed response by a tenth of a decibel.
    using CorrectionSection = CorrectionFilter::Coefficients;
    static bool isIdentity(const CorrectionSection& s) noexcept { return s.b0 == 1 && s.b1 == 0 && s.b2 == 0; }
    CorrectionSection correctionSection(std::int64_t bank, std::int64_t index) const noexcept {
        return correctionCoefficients_[bank * correctionCapacity + index];
    }
    float preampGain(std::int64_t bank) const noexcept { return preampGain_[bank].load(std::memory_order_relaxed); }
    float makeupGain() const noexcept { return makeupGain_.load(std::memory_order_relaxed); }
    float outputGain() const noexcept { return outputGain_.load(std::memory_order_relaxed); }
    float limiterAttack() const noexcept { return limiterAttack_.load(std::memory_order_relaxed); }
    float limiterRelease() const noexcept { return limiterRelease_.load(std::memory_order_relaxed); }
    float limiterEnvelope() const noexcept { return limiterEnvelope_; }
    // Audio thread's view (tests read it between blocks): frames of the running glide still to go.
    std::int64_t transitionFramesLeft() const noexcept { return glideTotal_ - glideDone_; }

    // --- real time ------------------------------------------------------------------------------

    // `frames` × `channels` interleaved samples, in place. Channels beyond `channelCount` are not
    // filtered but are limited.
    void processInterleaved(float* samples, std::int64_t frames, std::int64_t channels) noexcept;
    // Two planar buffers of `frames` samples, in place; `right` is filtered only with two or more
    // channels of filter state.
    void processPlanar(float* left, float* right, std::int64_t frames) noexcept;

private:
    // The audio thread's view of one section.
    struct BandRun {
        Section published; // as last taken from the bank: changes are seen against it
        Section active;    // outside a glide: the published section, or a flat one's cancelling design
        Section from, to;  // the running glide's ends
        std::int64_t settling = 0; // frames a section gone flat still runs its cancelling design
        bool skipped = true;       // flat, with zero memory
        bool glides = false;       // takes part in the running glide
    };

    std::int64_t acquireBank() noexcept;
    void releaseBank() noexcept;
    void takePublishedSettings() noexcept;
    void rest(BandRun& band, std::int64_t b) noexcept;
    void settle(std::int64_t frames) noexcept;
    template <class Sample>
    void glide(Sample sample, std::int64_t frames, std::int64_t channels, std::int64_t filtered) noexcept;
    void clearNonFiniteState() noexcept;
    void limitInterleaved(float* samples, std::int64_t frames, std::int64_t channels, float gain) noexcept;
    void limitPlanar(float* left, float* right, std::int64_t frames, float gain) noexcept;
    template <class Frames>
    void processStereo(Frames frames, std::int64_t count) noexcept;
    float* stateOf(std::int64_t channel, std::int64_t band) noexcept {
        return &state_[2 * (channel * bandCount_ + band)];
    }
    double* correctionStateOf(std::int64_t channel, std::int64_t index) noexcept {
        return &correctionState_[2 * (channel * correctionCapacity + index)];
    }
    void designCorrection(CorrectionSection* bank, std::atomic<float>& preamp, double sampleRate) const;
    // The correction's sections over the whole block, in front of the bands.
    void correctInterleaved(float* samples, std::int64_t frames, std::int64_t channels) noexcept;
    // The frames of a running cross-fade, up to `frames`; answers how many it took.
    template <class Sample>
    std::int64_t crossfade(Sample sample, std::int64_t frames, std::int64_t filtered) noexcept;
    void correctPlanar(float* left, float* right, std::int64_t frames) noexcept;
    template <class Frames>
    void correctStereo(Frames frames, std::int64_t count) noexcept;

    const std::int64_t bandCount_;
    const std::int64_t channelCount_;
    std::unique_ptr<Section[]> coefficients_; // bank 0, then bank 1
    std::atomic<std::int64_t> activeBank_{0};
    std::atomic<std::int64_t> readingBank_; // the audio thread's guard, see acquireBank()
    std::unique_ptr<float[]> state_;        // (z1, z2) per channel and band
    std::unique_ptr<CorrectionSection[]> correctionCoefficients_; // as the bands': bank 0, then bank 1
    std::unique_ptr<double[]> correctionState_;
    std::atomic<float> preampGain_[2] = {1, 1};                   // per bank, switched with it
    std::atomic<bool> bankAtOnce_[2] = {false, false};            // per bank: taken without a glide
    std::optional<CorrectionProfile> correction_;                 // control side only
    std::atomic<float> makeupGain_{1};
    std::atomic<float> outputGain_{1};
    float limiterEnvelope_ = 0;
    std::atomic<float> limiterAttack_{0};
    std::atomic<float> limiterRelease_{0};
    const double transitionSeconds_;
    // Both at the rate of the last update: a glide's length, and how long a section gone flat settles.
    std::atomic<std::int64_t> transitionFrames_{0};
    std::atomic<std::int64_t> settleFrames_{0};

    // The audio thread's own: per section, the gain it runs with and where its glide began, and
    // how far the glide has gone.
    std::unique_ptr<BandRun[]> runs_;
    std::unique_ptr<CorrectionSection[]> correctionRun_; // the sections taken from the bank, in use
    // A change of correction: the sections before it and their memory, heard fading out.
    std::unique_ptr<CorrectionSection[]> correctionFrom_;
    std::unique_ptr<double[]> correctionFromState_;
    std::int64_t crossfadeTotal_ = 0;
    std::int64_t crossfadeDone_ = 0;
    float runningGain_ = 1;
    float glideFromGain_ = 1;
    std::int64_t glideTotal_ = 0;
    std::int64_t glideDone_ = 0;
    bool takeAtOnce_ = true;

    static_assert(std::atomic<float>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);
};

} // namespace tolvo
