#pragma once

#include "dsp/BiquadEQ.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tolvo::test {

// The equalizer's signal path written the plain way, straight from the algorithm: channel, band,
// frame through the transposed direct form II, then the limiter frame by frame. It takes the
// coefficients and gains from a BiquadEQ and keeps its own filter memory and envelope, so it
// checks the fast kernels (tests) and is the yardstick they are measured against (benchmarks).
class PlainEQReference {
public:
    PlainEQReference(std::int64_t bandCount, std::int64_t channels)
        : bandCount_(bandCount), channelCount_(channels), state_(2 * bandCount * channels, 0.0f) {}

    // Takes over the active bank, the gains and the limiter coefficients; memory stays.
    void load(const BiquadEQ& eq) {
        sections_.clear();
        for (std::int64_t b = 0; b < bandCount_; ++b) sections_.push_back(eq.section(eq.activeBank(), b));
        gain_ = eq.makeupGain() * eq.outputGain();
        attack_ = eq.limiterAttack();
        release_ = eq.limiterRelease();
    }

    void process(float* samples, std::int64_t frames, std::int64_t channels) {
        for (std::int64_t c = 0; c < std::min(channelCount_, channels); ++c) {
            for (std::int64_t b = 0; b < bandCount_; ++b) filter(samples + c, channels, frames, c, b);
        }
        for (std::int64_t i = 0; i < frames; ++i) {
            limit(channels, [&](std::int64_t c) -> float& { return samples[i * channels + c]; });
        }
    }

    void processPlanar(float* left, float* right, std::int64_t frames) {
        float* const buffers[] = {left, right};
        for (std::int64_t c = 0; c < std::min<std::int64_t>(channelCount_, 2); ++c) {
            for (std::int64_t b = 0; b < bandCount_; ++b) filter(buffers[c], 1, frames, c, b);
        }
        for (std::int64_t i = 0; i < frames; ++i) {
            limit(2, [&](std::int64_t c) -> float& { return buffers[c][i]; });
        }
    }

    float envelope() const { return envelope_; }

private:
    void filter(float* x, std::int64_t stride, std::int64_t frames, std::int64_t channel, std::int64_t band) {
        const BiquadEQ::Section& s = sections_[band];
        float* z = &state_[2 * (channel * bandCount_ + band)];
        if (s.b0 == 1 && s.b1 == 0 && s.b2 == 0) { // flat: passes the signal and keeps no memory
            z[0] = z[1] = 0;
            return;
        }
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

    // One frame; sample(c) is channel c's sample.
    template <class Sample>
    void limit(std::int64_t channels, Sample sample) {
        float peak = 0;
        for (std::int64_t c = 0; c < channels; ++c) {
            sample(c) *= gain_;
            if (std::fabs(sample(c)) > peak) peak = std::fabs(sample(c));
        }
        const float k = envelope_ < peak ? attack_ : release_;
        envelope_ = envelope_ * k + (1 - k) * peak;
        for (std::int64_t c = 0; c < channels; ++c) {
            float& x = sample(c);
            if (envelope_ > BiquadEQ::limiterCeiling) x *= BiquadEQ::limiterCeiling / envelope_;
            // minNum then maxNum: a NaN leaves as the upper ceiling.
            x = x < BiquadEQ::hardCeiling ? x : BiquadEQ::hardCeiling;
            x = x > -BiquadEQ::hardCeiling ? x : -BiquadEQ::hardCeiling;
        }
    }

    std::int64_t bandCount_;
    std::int64_t channelCount_;
    std::vector<BiquadEQ::Section> sections_;
    std::vector<float> state_;
    float gain_ = 1, attack_ = 0, release_ = 0, envelope_ = 0;
};

} // namespace tolvo::test
