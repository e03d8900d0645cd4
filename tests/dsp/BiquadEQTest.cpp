#include "dsp/BiquadEQ.h"
#include "dsp/EQConfig.h"
#include "dsp/EQPresets.h"

#include "AllocationCounter.h"
#include "EqualizerResponse.h"
#include "PlainEQReference.h"
#include "PublishedProfile.h"
#include "StepMeasure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <thread>

using namespace tolvo;
using tolvo::test::peakingMagnitude;
using tolvo::test::PlainEQReference;

namespace {

constexpr double kRate = 48000;

// Starts from a copy of the default bands, so the gains land on its centre frequencies. Three
// gains give a list of three bands; a sixth gain gets an extra band at 16000 Hz.
std::vector<EQBand> bandsWithGains(const std::vector<double>& gains) {
    std::vector<EQBand> bands = EQConfig::defaultConfig().bands;
    bands.resize(gains.size(), EQBand("extra", 16000));
    for (std::size_t i = 0; i < gains.size(); ++i) bands[i].gain = gains[i];
    return bands;
}

// The count is in samples, not frames: 256 stereo frames need 512. A fixed seed gives the same
// signal on each run.
std::vector<float> noise(std::size_t count, float amplitude, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(count);
    for (auto& s : samples) s = uniform(generator);
    return samples;
}

} // namespace

TEST(BiquadEQ, StartsAtIdentityWithUnitGainsAndNoLimiterSmoothing) {
    BiquadEQ eq(5, 2);
    EXPECT_EQ(eq.activeBank(), 0);
    for (int bank = 0; bank < 2; ++bank) {
        for (int b = 0; b < 5; ++b) EXPECT_EQ(eq.section(bank, b), BiquadEQ::Section{});
    }
    EXPECT_EQ(eq.makeupGain(), 1.0f);
    EXPECT_EQ(eq.outputGain(), 1.0f);
    EXPECT_EQ(eq.limiterAttack(), 0.0f);
    EXPECT_EQ(eq.limiterRelease(), 0.0f);

    // Without smoothing the envelope is each frame's peak: everything above 0.99 becomes 0.99.
    std::vector<float> block = {1.0f, -0.5f, 0.3f, 0.2f, -2.0f, 0.0f};
    eq.processInterleaved(block.data(), 3, 2);
    // The frame peaks are 1.0, 0.3 and 2.0, and one gain serves both channels of a frame. The
    // first frame is scaled by 0.99, the second is left as it is, and the third is scaled by 0.99
    // / 2 = 0.495, which turns -2.0 into -0.99.
    EXPECT_FLOAT_EQ(block[0], 0.99f);
    EXPECT_FLOAT_EQ(block[1], -0.495f);
    EXPECT_EQ(block[2], 0.3f);
    EXPECT_EQ(block[3], 0.2f);
    EXPECT_FLOAT_EQ(block[4], -0.99f);
    EXPECT_EQ(block[5], 0.0f);
}

TEST(BiquadEQ, UpdateAlternatesBanksAndLeavesThePreviousOneIntact) {
    BiquadEQ eq(5, 2);
    eq.update(bandsWithGains({6, 0, 0, 0, 0}), 0, kRate);
    EXPECT_EQ(eq.activeBank(), 1);
    // Held as a copy, so the later comparisons show whether bank 1 itself has changed.
    const BiquadEQ::Section first = eq.section(1, 0);
    EXPECT_FALSE(first.isIdentity());
    EXPECT_TRUE(eq.section(0, 0).isIdentity());

    eq.update(bandsWithGains({0, -6, 0, 0, 0}), 0, kRate);
    EXPECT_EQ(eq.activeBank(), 0);
    EXPECT_TRUE(eq.section(0, 0).isIdentity());
    EXPECT_FALSE(eq.section(0, 1).isIdentity());
    EXPECT_EQ(eq.section(1, 0), first);

    // The same settings must design the same coefficients again, so bank 1 ends up equal to the
    // copy although it has been rewritten.
    eq.update(bandsWithGains({6, 0, 0, 0, 0}), 0, kRate);
    EXPECT_EQ(eq.activeBank(), 1);
    EXPECT_EQ(eq.section(1, 0), first);

    // A block after an update filters with the bank just published.
    PlainEQReference reference(5, 2);
    reference.load(eq);
    auto input = noise(2 * 256, 0.2f, 1);
    auto expected = input;
    reference.process(expected.data(), 256, 2);
    eq.processInterleaved(input.data(), 256, 2);
    EXPECT_EQ(input, expected);
}

TEST(BiquadEQ, FlatSettingsAreIdentityAndPassSignalUntouched) {
    BiquadEQ eq(5, 2);
    eq.reset();
    eq.update(EQConfig::defaultConfig().bands, 0, kRate);
    for (int b = 0; b < 5; ++b) EXPECT_TRUE(eq.section(eq.activeBank(), b).isIdentity());
    EXPECT_EQ(eq.makeupGain(), 1.0f);
    EXPECT_EQ(eq.outputGain(), 1.0f);

    // Peaks of 0.5 stay under the limiter's 0.99, so exact equality with the input can be asked
    // for.
    const auto input = noise(2 * 1024, 0.5f, 2);
    auto interleaved = input;
    eq.processInterleaved(interleaved.data(), 1024, 2);
    EXPECT_EQ(interleaved, input);

    // The two halves of the buffer simply serve as left and right; nothing is deinterleaved, as
    // flat settings must return whatever goes in.
    std::vector<float> left(input.begin(), input.begin() + 1024), right(input.begin() + 1024, input.end());
    eq.processPlanar(left.data(), right.data(), 1024);
    EXPECT_TRUE(std::equal(left.begin(), left.end(), input.begin()));
    EXPECT_TRUE(std::equal(right.begin(), right.end(), input.begin() + 1024));
}

// Gains go in as decibels; the two expected results are linear factors.
struct GainCase {
    std::vector<double> gains;
    double outputGainDB;
    float makeup;
    float output;
};

TEST(BiquadEQ, MakeupOffsetsTwelvePercentOfTheLargestBoostOfTheBandsInUse) {
    // The makeup factor is 10^(-0.12 * boost / 20), where boost is the largest gain and not less
    // than 0. For 12 dB that is -1.44 dB, or 0.847227; cuts alone give 1. In the row with six
    // gains the 2 dB band counts, not the 20 dB one, which gives -0.24 dB, or 0.972747.
    const GainCase cases[] = {
        {{12, 0, 0, 0, 0}, 0, 0.847227f, 1.0f},
        {{-3, 12, 4, -8, 2}, 0, 0.847227f, 1.0f},
        {{-6, 0, 0, 0, 0}, 0, 1.0f, 1.0f},
        {{-6, -1, -24, -3, -2}, 0, 1.0f, 1.0f},
        {{0, 0, 0, 0, 0}, 6, 1.0f, 1.995262f},
        {{24, 0, 0, 0, 0}, -6, 0.717794f, 0.501187f},
        {{2, 0, 0, 0, 0, 20}, -0.5, 0.972747f, 0.944061f}, // a sixth band is ignored
        {{}, 0, 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        BiquadEQ eq(5, 2);
        eq.update(bandsWithGains(c.gains), c.outputGainDB, kRate);
        EXPECT_NEAR(eq.makeupGain(), c.makeup, 1e-6) << "largest boost of " << c.gains.size() << " bands";
        EXPECT_NEAR(eq.outputGain(), c.output, 1e-6);
    }
}

TEST(BiquadEQ, DesignsTheLimiterTimeConstantsForTheSampleRate) {
    BiquadEQ eq(5, 2);
    eq.update(EQConfig::defaultConfig().bands, 0, 48000);
    // Each constant is exp(-1 / (seconds * rate)). The attack of 0.015 s spans 720 frames at 48000
    // Hz, giving 0.998612; the release value fits 0.15 s, or 7200 frames.
    EXPECT_NEAR(eq.limiterAttack(), 0.998612f, 1e-6);
    EXPECT_NEAR(eq.limiterRelease(), 0.999861f, 1e-6);
    eq.update(EQConfig::defaultConfig().bands, 0, 44100);
    EXPECT_NEAR(eq.limiterAttack(), std::exp(-1 / (0.015 * 44100)), 1e-6);
}

TEST(BiquadEQ, MissingBandsAreIdentityAndHighFrequenciesAreClampedBelowNyquist) {
    BiquadEQ eq(5, 2);
    eq.update(bandsWithGains({3, -3, 6}), 0, kRate);
    for (int b = 0; b < 3; ++b) EXPECT_FALSE(eq.section(eq.activeBank(), b).isIdentity());
    EXPECT_TRUE(eq.section(eq.activeBank(), 3).isIdentity());
    EXPECT_TRUE(eq.section(eq.activeBank(), 4).isIdentity());

    // The limit is 0.45 of the sample rate, 21600 Hz here. A band at 30000 Hz, above the Nyquist
    // frequency of 24000 Hz, must get the very coefficients of one placed at the limit.
    BiquadEQ clamped(1, 2), atLimit(1, 2);
    clamped.update({EQBand("Air", 30000, 6)}, 0, kRate);
    atLimit.update({EQBand("Air", 21600, 6)}, 0, kRate);
    EXPECT_EQ(clamped.section(clamped.activeBank(), 0), atLimit.section(atLimit.activeBank(), 0));
}

namespace {

// The steady-state gain of a sine at `frequency` through `eq`, per channel (left sine, right cosine).
std::array<double, 2> measuredGains(BiquadEQ& eq, double frequency) {
    // Two seconds to settle, then one second (a whole number of periods at every centre).
    const std::int64_t frames = 3 * 48000;
    // Small enough to keep the limiter out of the measurement: the strongest boost measured here,
    // 19.63 dB or about 9.6 times, brings the settled peak to about 0.48.
    const float amplitude = 0.05f;
    std::vector<float> samples(2 * frames);
    for (std::int64_t i = 0; i < frames; ++i) {
        const double phase = 2 * std::numbers::pi * frequency * i / kRate;
        samples[2 * i] = amplitude * static_cast<float>(std::sin(phase));
        samples[2 * i + 1] = amplitude * static_cast<float>(std::cos(phase));
    }
    eq.reset();
    // The 144000 frames do not divide evenly by 512, so the last block is cut to 128 frames.
    // Filter memory has to carry over from block to block for the sine to settle.
    for (std::int64_t i = 0; i < frames; i += 512) eq.processInterleaved(&samples[2 * i], std::min<std::int64_t>(512, frames - i), 2);
    double power[2] = {0, 0};
    for (std::int64_t i = 2 * 48000; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) power[c] += double(samples[2 * i + c]) * samples[2 * i + c];
    }
    // The mean square of a sine is half its squared amplitude, hence the factor 2 before the root.
    // Dividing by the input amplitude leaves the gain as a linear factor.
    return {std::sqrt(2 * power[0] / 48000) / amplitude, std::sqrt(2 * power[1] / 48000) / amplitude};
}

// The preset is applied to a copy of the default configuration, so the shared default stays flat
// for the next caller.
std::unique_ptr<BiquadEQ> equalizerFor(const EQPreset& preset) {
    EQConfig config = EQConfig::defaultConfig();
    preset.applyTo(config);
    auto eq = std::make_unique<BiquadEQ>(5, 2);
    eq->reset();
    eq->update(config.bands, config.outputGain, kRate);
    return eq;
}

} // namespace

// The measured steady-state sine response at every band centre matches the cookbook design,
// with makeup and output gain included.
TEST(BiquadEQ, ResponseAtBandCentresMatchesTheCookbookDesign) {
    for (const auto& preset : EQPresets::all()) {
        const auto owned = equalizerFor(preset);
        BiquadEQ& eq = *owned;
        EQConfig config = EQConfig::defaultConfig();
        preset.applyTo(config);
        for (const auto& band : config.bands) {
            // Sections in series multiply, so the expected level at one centre includes what the
            // neighbouring bands add there, besides the two overall gains.
            double designed = eq.makeupGain() * eq.outputGain();
            for (const auto& b : config.bands) {
                if (b.gain != 0) designed *= peakingMagnitude(band.frequency, b.gain, b.frequency, kRate);
            }
            const auto measured = measuredGains(eq, band.frequency);
            for (int c = 0; c < 2; ++c) {
                // Comparing in decibels makes the tolerance relative: 0.02 dB is about 0.23
                // percent at any level.
                EXPECT_NEAR(20 * std::log10(measured[c]), 20 * std::log10(designed), 0.02)
                    << preset.name << " at " << band.frequency << " Hz, channel " << c;
            }
        }
    }
}

// What each preset does to the sound, as heard at the band centres (dB, makeup and output gain
// included), in the order the panel offers them.
TEST(BiquadEQ, EachPresetShapesTheSoundItsOwnWay) {
    struct Heard {
        const char* preset;
        double at30, at125, at500, at2k, at8k;
    };
    // Rock's first figure can be checked by hand: a 10 dB bass boost, less 1.2 dB of makeup and
    // 0.5 dB of output gain, is 8.30 dB. Elsewhere neighbouring bands overlap, so the figures
    // differ from the nominal gains.
    const Heard table[] = {
        {"AirPods", 19.63, 2.28, -12.32, -2.87, 1.52},
        {"Vocal", -2.51, -1.43, 2.63, 3.65, 0.64},
        {"Electro", 10.67, 2.64, -11.25, -1.59, 6.54},
        {"Rock", 8.30, -1.40, -3.90, -7.71, 0.11},
    };
    // The loop indexes both lists with one counter, so a difference in length has to stop the test
    // first.
    ASSERT_EQ(EQPresets::all().size(), std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const EQPreset& preset = EQPresets::all()[i];
        ASSERT_EQ(preset.name, table[i].preset);
        const auto eq = equalizerFor(preset);
        const double expected[] = {table[i].at30, table[i].at125, table[i].at500, table[i].at2k, table[i].at8k};
        for (std::size_t b = 0; b < 5; ++b) {
            const double frequency = EQConfig::defaultConfig().bands[b].frequency;
            EXPECT_NEAR(20 * std::log10(measuredGains(*eq, frequency)[0]), expected[b], 0.01)
                << preset.name << " at " << frequency << " Hz";
        }
    }
}

TEST(BiquadEQ, ConstantFullScaleIsClippedUntilTheEnvelopeCrossesTheCeiling) {
    BiquadEQ eq(5, 2);
    eq.update(EQConfig::defaultConfig().bands, 0, kRate);
    eq.reset();
    const std::int64_t frames = 5000;
    std::vector<float> block(2 * frames, 1.0f);
    eq.processInterleaved(block.data(), frames, 2);

    const float attack = eq.limiterAttack();
    float e = 0;
    std::int64_t crossing = -1;
    for (std::int64_t i = 0; i < frames; ++i) {
        // Repeats the limiter's smoothing for a constant peak of 1, which gives e = 1 - attack^n
        // after n frames. It passes 0.99 once attack^n drops below 0.01, at about 720 * ln(100) =
        // 3316 frames; the bounds below leave room for float rounding.
        e = e * attack + (1 - attack) * 1.0f;
        if (e <= 0.99f) {
            ASSERT_EQ(block[2 * i], 0.995f) << "frame " << i;
        } else {
            if (crossing < 0) crossing = i;
            // Just past the crossing 0.99 / e is still near 1, so the clip at 0.995 goes on
            // holding the sample until e exceeds about 0.995. From there the limiter's own gain
            // decides.
            ASSERT_NEAR(block[2 * i], std::min(0.99f / e, 0.995f), 1e-6) << "frame " << i;
        }
        ASSERT_EQ(block[2 * i + 1], block[2 * i]);
    }
    EXPECT_GT(crossing, 3250);
    EXPECT_LT(crossing, 3350);
    EXPECT_NEAR(eq.limiterEnvelope(), e, 1e-6);
}

TEST(BiquadEQ, NaNSamplesLeaveAtTheUpperCeilingWithoutRaisingTheEnvelope) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    BiquadEQ eq(5, 2);
    eq.update(EQConfig::defaultConfig().bands, 0, kRate);
    eq.reset();
    std::vector<float> block = {nan, 0.25f, 0.25f, nan};
    eq.processInterleaved(block.data(), 2, 2);
    EXPECT_EQ(block[0], 0.995f);
    EXPECT_EQ(block[1], 0.25f);
    EXPECT_EQ(block[2], 0.25f);
    EXPECT_EQ(block[3], 0.995f);
    const float a = eq.limiterAttack();
    // The NaN is left out of each frame's peak, so both frames count as 0.25. The envelope starts
    // from 0 after the reset and takes two smoothing steps with that peak.
    const float first = (1 - a) * 0.25f;
    EXPECT_FLOAT_EQ(eq.limiterEnvelope(), first * a + (1 - a) * 0.25f);

    float left[] = {nan, -0.3f}, right[] = {0.5f, nan};
    eq.processPlanar(left, right, 2);
    EXPECT_EQ(left[0], 0.995f);
    EXPECT_EQ(left[1], -0.3f);
    EXPECT_EQ(right[0], 0.5f);
    EXPECT_EQ(right[1], 0.995f);
}

TEST(BiquadEQ, ANonFiniteSampleDoesNotOutliveItsBlock) {
    // Left alone, a NaN would stay in the filter memory (the channel stuck at the clip level) and an
    // infinity in the envelope (silence) until the next start. The block after it must sound normal.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    // Rejects the ways a damaged state would show: non-finite output, exact silence, and samples
    // stuck near the clip level of 0.995.
    const auto soundsNormal = [](const std::vector<float>& block) {
        for (float s : block) {
            if (!std::isfinite(s) || s == 0.0f || std::fabs(s) > 0.9f) return false;
        }
        return true;
    };
    for (const int channels : {2, 3}) {
        for (const float value : bad) {
            BiquadEQ eq(5, 2);
            eq.update(bandsWithGains({6, -3, 4, 0, 2}), 0, kRate);
            eq.reset();
            std::vector<float> block(64 * channels, 0.1f);
            // Frame 10 of the first channel, which leaves 53 more frames in the block for the bad
            // value to spread through the filter memory.
            block[10 * channels] = value;
            eq.processInterleaved(block.data(), 64, channels);
            std::vector<float> next(64 * channels, 0.1f);
            eq.processInterleaved(next.data(), 64, channels);
            EXPECT_TRUE(soundsNormal(next)) << "channels " << channels << " value " << value;

            // No reset comes in between, so the planar call starts from whatever the interleaved
            // blocks left behind.
            std::vector<float> left(64, 0.1f), right(64, 0.1f);
            left[5] = value;
            eq.processPlanar(left.data(), right.data(), 64);
            std::vector<float> nextLeft(64, 0.1f), nextRight(64, 0.1f);
            eq.processPlanar(nextLeft.data(), nextRight.data(), 64);
            EXPECT_TRUE(soundsNormal(nextLeft) && soundsNormal(nextRight)) << "planar, value " << value;
        }
    }
}

TEST(BiquadEQ, ZeroFramesTouchNothing) {
    BiquadEQ eq(5, 2);
    eq.update(bandsWithGains({6, 6, 6, 6, 6}), 0, kRate);
    // Raises the envelope above zero, so that an empty call which cleared or advanced it would be
    // noticed.
    std::vector<float> warmUp(2 * 64, 1.0f);
    eq.processInterleaved(warmUp.data(), 64, 2);
    const float envelope = eq.limiterEnvelope();

    // Both values lie far beyond the ceiling, so even limiting or clipping them would show.
    float sentinel[] = {7.0f, -7.0f};
    eq.processInterleaved(sentinel, 0, 2);
    eq.processPlanar(&sentinel[0], &sentinel[1], 0);
    EXPECT_EQ(sentinel[0], 7.0f);
    EXPECT_EQ(sentinel[1], -7.0f);
    EXPECT_EQ(eq.limiterEnvelope(), envelope);
}

TEST(BiquadEQ, ChannelsBeyondTheInstanceAreLimitedButNotFiltered) {
    BiquadEQ eq(5, 2);
    eq.update(bandsWithGains({12, 0, 0, 0, 0}), 0, kRate);
    eq.reset();
    PlainEQReference reference(5, 2);
    reference.load(eq);

    auto block = noise(4 * 480, 0.1f, 3);
    const auto input = block;
    auto expected = block;
    reference.process(expected.data(), 480, 4);
    eq.processInterleaved(block.data(), 480, 4);
    EXPECT_EQ(block, expected);
    for (std::int64_t i = 0; i < 480; ++i) {
        // With the output gain at 1 and the level too low for the limiter, a channel past the
        // second gets one multiplication by the makeup factor, so exact equality holds.
        for (int c = 2; c < 4; ++c) ASSERT_EQ(block[4 * i + c], input[4 * i + c] * eq.makeupGain());
    }
    EXPECT_NE(block[4 * 100], input[4 * 100] * eq.makeupGain()); // channel 0 is filtered
}

namespace {

// A change of the settings at `seconds` into the tone: `gains` are Bass to Treble, dB.
struct SettingsChange {
    double seconds;
    std::vector<double> gains;
    double outputGainDB = 0;
};

// A tone of 0.1 (-20 dBFS) on both channels through `eq` in blocks of 256 frames, the changes made
// between blocks as the control thread would; the left channel comes back.
std::vector<float> toneThroughChanges(BiquadEQ& eq, double frequency, double seconds,
                                      const std::vector<SettingsChange>& changes, bool planar) {
    constexpr std::int64_t block = 256;
    const auto frames = static_cast<std::int64_t>(seconds * kRate);
    std::vector<float> left(frames), right(frames);
    for (std::int64_t i = 0; i < frames; ++i)
        left[i] = right[i] = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / kRate));
    std::vector<float> interleaved(2 * block);
    std::size_t next = 0;
    for (std::int64_t at = 0; at < frames; at += block) {
        while (next < changes.size() && changes[next].seconds * kRate <= at) {
            eq.update(bandsWithGains(changes[next].gains), changes[next].outputGainDB, kRate);
            ++next;
        }
        const std::int64_t n = std::min(block, frames - at);
        if (planar) {
            eq.processPlanar(&left[at], &right[at], n);
            continue;
        }
        for (std::int64_t i = 0; i < n; ++i) interleaved[2 * i] = interleaved[2 * i + 1] = left[at + i];
        eq.processInterleaved(interleaved.data(), n, 2);
        for (std::int64_t i = 0; i < n; ++i) left[at + i] = interleaved[2 * i];
    }
    return left;
}

} // namespace

// The click measure: around every change the largest sample-to-sample step stays within 1.25x the
// larger steady step before or after it, and the tone settles at the new curve's level.
TEST(BiquadEQ, EveryChangeGlidesWithoutAStepLargerThanTheTonesOwn) {
    const std::vector<double> flat{0, 0, 0, 0, 0}, electro{12, 4, -10, 0, 8}, rock{10, 0, -2, -6, 2};
    std::vector<SettingsChange> drag{{0, flat}};
    for (int step = 1; step <= 24; ++step) drag.push_back({1.0 + step * 256 / kRate, {0.5 * step, 0, 0, 0, 0}});
    std::vector<SettingsChange> restless{{0, flat}};
    for (int k = 0; k < 11; ++k) restless.push_back({1.0 + k * 0.006, k % 2 ? flat : electro}); // ends on Electro
    struct Case {
        const char* name;
        double frequency;
        std::vector<SettingsChange> changes; // the first is in place from the start
        std::vector<double> measuredAt;      // the changes to look around, in seconds
    };
    const Case cases[] = {
        {"a preset from flat", 40, {{0, flat}, {1.0, electro}}, {1.0}},
        {"A/B on, then off after a while", 40, {{0, electro}, {1.0, flat}, {2.5, electro}}, {1.0, 2.5}},
        {"RESET", 40, {{0, rock, -0.5}, {1.0, flat}}, {1.0}},
        {"output gain", 40, {{0, flat, -6}, {1.0, flat, 6}}, {1.0}},
        {"a cut at the tone's band", 2000, {{0, flat}, {1.0, {0, 0, 0, -9, 0}}, {2.0, flat}}, {1.0, 2.0}},
        {"a slider drag, one step a block", 40, drag, {1.0}},
        {"changes faster than a glide", 40, restless, {1.0}},
    };
    for (const Case& c : cases) {
        for (const bool planar : {false, true}) {
            BiquadEQ eq(5, 2);
            eq.reset();
            const double end = c.measuredAt.back() + 1.0;
            const std::vector<float> out = toneThroughChanges(eq, c.frequency, end, c.changes, planar);
            for (const double at : c.measuredAt) {
                const double ratio = test::clickRatio(out, std::size_t(at * kRate), std::size_t(0.02 * kRate),
                                                      std::size_t(0.3 * kRate), std::size_t(0.3 * kRate));
                EXPECT_LE(ratio, 1.25) << c.name << (planar ? " (planar)" : "") << ", change at " << at << " s";
            }
            // Settled on the last curve: its level over the last half second.
            const SettingsChange& last = c.changes.back();
            double power = 0;
            for (auto i = out.size() - std::size_t(kRate / 2); i < out.size(); ++i) power += double(out[i]) * out[i];
            EXPECT_NEAR(20 * std::log10(std::sqrt(2 * power / (kRate / 2)) / 0.1),
                        test::expectedGainDB(c.frequency, bandsWithGains(last.gains), last.outputGainDB, kRate), 0.05)
                << c.name;
        }
    }
}

// A glide lasts 20 ms at the rate of the update; a reset lets the next block take the settings at
// once, a reset from flat glides to them.
TEST(BiquadEQ, AGlideLastsTwentyMillisecondsAndAResetSkipsItUnlessFromFlat) {
    BiquadEQ eq(5, 2);
    std::vector<float> block(2 * 256, 0.1f);
    eq.reset();
    eq.update(bandsWithGains({6, 0, 0, 0, 0}), 0, 44100);
    eq.processInterleaved(block.data(), 256, 2);
    EXPECT_EQ(eq.transitionFramesLeft(), 0) << "the first block after a reset glides";
    eq.update(bandsWithGains({0, 0, 0, 0, 0}), 0, 44100);
    eq.processInterleaved(block.data(), 256, 2);
    EXPECT_EQ(eq.transitionFramesLeft(), 882 - 256);
    eq.processInterleaved(block.data(), 256, 2);
    eq.processInterleaved(block.data(), 256, 2);
    eq.processInterleaved(block.data(), 256, 2);
    EXPECT_EQ(eq.transitionFramesLeft(), 0);
    eq.update(bandsWithGains({6, 0, 0, 0, 0}), 0, 44100);
    eq.reset();
    eq.processInterleaved(block.data(), 256, 2);
    EXPECT_EQ(eq.transitionFramesLeft(), 0);
    eq.resetFromFlat(); // a start that takes over sound at its level
    eq.processInterleaved(block.data(), 256, 2);
    EXPECT_EQ(eq.transitionFramesLeft(), 882 - 256);

    // A band that went flat and is settling, boosted again and reset before the next block, keeps
    // filtering once the settling time has passed: it plays as an instance that took it at once.
    eq.update(bandsWithGains({0, 0, 0, 0, 0}), 0, 44100);
    std::vector<float> tone(2 * 44100);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * std::sin(0.004f * float(i / 2));
    std::vector<float> scratch = tone;
    eq.processInterleaved(scratch.data(), 2000, 2); // the glide, then settling
    eq.update(bandsWithGains({6, 0, 0, 0, 0}), 0, 44100);
    eq.reset();
    BiquadEQ fresh(5, 2);
    fresh.update(bandsWithGains({6, 0, 0, 0, 0}), 0, 44100);
    std::vector<float> expected = tone;
    scratch = tone;
    for (std::size_t at = 0; at < 44100; at += 4410) {
        eq.processInterleaved(&scratch[2 * at], 4410, 2);
        fresh.processInterleaved(&expected[2 * at], 4410, 2);
    }
    EXPECT_EQ(scratch, expected);
}

// An update for sound that moves to another device is taken by the next block whole; the one after
// glides again.
TEST(BiquadEQ, AnUpdateAtOnceSkipsTheGlideForItselfAlone) {
    BiquadEQ eq(5, 2);
    std::vector<float> block(2 * 256, 0.1f);
    eq.update(bandsWithGains({6, 0, 0, 0, 0}), 0, 44100);
    for (int i = 0; i < 5; ++i) eq.processInterleaved(block.data(), 256, 2);
    eq.update(bandsWithGains({0, 0, -6, 0, 0}), 0, 44100, BiquadEQ::Transition::atOnce);
    eq.processInterleaved(block.data(), 256, 2);
    EXPECT_EQ(eq.transitionFramesLeft(), 0);
    eq.update(bandsWithGains({0, 0, 0, 0, 0}), 0, 44100);
    eq.processInterleaved(block.data(), 256, 2);
    EXPECT_EQ(eq.transitionFramesLeft(), 882 - 256);
}

// The fast kernels against the plain algorithm over a run of blocks with settings that change at
// once (no glide): bands switched off lose their memory and come back from rest, groups beyond the
// pipeline width, blocks shorter than the cascade, and a signal loud enough for the limiter to act.
struct KernelCase {
    const char* name;
    std::int64_t bands;
    std::int64_t channels;    // of the instance
    std::int64_t bufferChannels;
    bool planar;
};

TEST(BiquadEQ, KernelsMatchThePlainAlgorithm) {
    const KernelCase cases[] = {
        {"stereo", 5, 2, 2, false},  {"planar", 5, 2, 2, true},     {"mono", 5, 1, 1, false},
        {"planar on mono", 5, 1, 2, true}, {"3 of 3", 5, 3, 3, false}, {"4 on 2", 5, 2, 4, false},
        {"12 bands", 12, 2, 2, false}, {"17 bands planar", 17, 2, 2, true}, {"1 band", 1, 2, 2, false},
    };
    const std::int64_t blockSizes[] = {512, 1, 3, 7, 1000, 64};
    for (const auto& c : cases) {
        BiquadEQ eq(c.bands, c.channels, 0);
        PlainEQReference reference(c.bands, c.channels);
        eq.reset();
        std::mt19937 generator(4);
        std::uniform_real_distribution<double> gain(-12, 18);
        float worst = 0;
        for (int round = 0; round < 24; ++round) {
            std::vector<EQBand> bands;
            for (std::int64_t b = 0; b < c.bands; ++b) {
                const double g = (round + b) % 4 == 0 ? 0 : std::round(gain(generator));
                bands.emplace_back("", 25 * std::pow(1.6, double(b)), g);
            }
            eq.update(bands, round % 3 - 1.0, kRate);
            reference.load(eq);
            const std::int64_t frames = blockSizes[round % std::size(blockSizes)];
            const std::int64_t width = c.planar ? 2 : c.bufferChannels;
            auto block = noise(width * frames, round % 5 == 0 ? 1.5f : 0.3f, round);
            auto expected = block;
            if (c.planar) {
                eq.processPlanar(block.data(), block.data() + frames, frames);
                reference.processPlanar(expected.data(), expected.data() + frames, frames);
            } else {
                eq.processInterleaved(block.data(), frames, width);
                reference.process(expected.data(), frames, width);
            }
            for (std::size_t i = 0; i < block.size(); ++i) worst = std::max(worst, std::fabs(block[i] - expected[i]));
            ASSERT_EQ(eq.limiterEnvelope(), reference.envelope()) << c.name << ", round " << round;
        }
        EXPECT_LE(worst, 1e-5f) << c.name;
        EXPECT_EQ(worst, 0.0f) << c.name << ": same operations in the same order should give the same bits";
    }
}

// Steady, gliding (a change, another in the middle of its glide), settling and coming to rest,
// with a correction in front of the bands switched on and off.
TEST(BiquadEQ, ProcessingAllocatesNothing) {
    BiquadEQ eq(5, 2), mono(5, 1);
    auto block = noise(4 * 1024, 0.8f, 5);
    std::size_t allocations = 0;
    const std::vector<double> settings[] = {{10, 0, -2, -6, 2}, {0, 0, 0, 0, 0}, {12, 4, -10, 0, 8}, {0, 0, 0, 0, 0}};
    bool corrected = false;
    for (const auto& gains : settings) {
        // The correction comes and goes as well, cross-fading each time.
        corrected = !corrected;
        for (BiquadEQ* e : {&eq, &mono})
            e->setCorrection(corrected ? std::optional(tolvo::test::publishedProfile()) : std::nullopt);
        eq.update(bandsWithGains(gains), -0.5, kRate);
        mono.update(bandsWithGains(gains), -0.5, kRate);
        tolvo::test::ScopedAllocationCheck check;
        for (int round = 0; round < 4; ++round) {
            eq.processInterleaved(block.data(), 300, 2);
            eq.processInterleaved(block.data(), 1024, 4);
            eq.processPlanar(block.data(), block.data() + 1024, 1024);
            mono.processInterleaved(block.data(), 300, 1);
            mono.processPlanar(block.data(), block.data() + 1024, 1024);
        }
        allocations += check.allocations();
    }
    EXPECT_EQ(allocations, 0u);
}

// One thread runs blocks back to back while another updates as fast as it can, cycling through
// configurations that share their largest boost and output gain (so only the banks differ). Each
// block starts from cleared memory, so its output identifies the coefficient set it used: it must
// be exactly one configuration's output, never a mixture.
enum class Path { Interleaved, Planar, Generic };

class BiquadEQHandover : public ::testing::TestWithParam<Path> {};

TEST_P(BiquadEQHandover, EveryBlockUsesOneCompleteCoefficientSet) {
    const Path path = GetParam();
    const std::int64_t channels = path == Path::Generic ? 3 : 2;
    const std::int64_t frames = 1024;
    const std::vector<std::vector<EQBand>> configs = {
        bandsWithGains({12, 0, -6, 3, 0}),
        bandsWithGains({0, 12, 4, -8, 2}),
        bandsWithGains({-3, 5, 12, 0, -10}),
        bandsWithGains({6, 6, 6, 6, 12}),
    };
    std::vector<float> input = noise(channels * frames, 0.05f, 6);
    for (std::int64_t c = 0; c < channels; ++c) input[c] = 0.5f; // an impulse on every channel

    auto run = [&](BiquadEQ& eq, std::vector<float>& block) {
        block = input;
        eq.reset();
        if (path == Path::Planar) eq.processPlanar(block.data(), block.data() + frames, frames);
        else eq.processInterleaved(block.data(), frames, channels);
    };

    std::vector<std::vector<float>> expected(configs.size());
    for (std::size_t k = 0; k < configs.size(); ++k) {
        BiquadEQ offline(5, channels);
        offline.update(configs[k], 0, kRate);
        run(offline, expected[k]);
        for (std::size_t j = 0; j < k; ++j) ASSERT_NE(expected[k], expected[j]);
    }

    BiquadEQ eq(5, channels);
    eq.update(configs[0], 0, kRate);
    std::atomic<bool> done{false};
    std::atomic<int> updates{0};
    std::thread control([&] {
        for (std::size_t k = 1; !done.load(std::memory_order_relaxed); k = (k + 1) % configs.size()) {
            eq.update(configs[k], 0, kRate);
            updates.fetch_add(1, std::memory_order_relaxed);
        }
    });

    int torn = 0;
    std::vector<int> seen(configs.size(), 0);
    std::vector<float> block;
    // Enough blocks and enough updates to overlap often; a loaded machine may starve either thread
    // for a while (the updates may all land while the blocks wait), so run until both counts are
    // reached and blocks have seen more than one set (with a generous cap).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto sets = [&] { return std::count_if(seen.begin(), seen.end(), [](int s) { return s > 0; }); };
    for (int n = 0; (n < 3000 || updates.load(std::memory_order_relaxed) < 1000 || sets() < 2) &&
                    std::chrono::steady_clock::now() < deadline;
         ++n) {
        run(eq, block);
        const auto match = std::find(expected.begin(), expected.end(), block);
        if (match == expected.end()) ++torn;
        else ++seen[match - expected.begin()];
    }
    done = true;
    control.join();

    EXPECT_EQ(torn, 0);
    EXPECT_GE(updates.load(), 1000);
    EXPECT_GE(sets(), 2);
}

INSTANTIATE_TEST_SUITE_P(Paths, BiquadEQHandover, ::testing::Values(Path::Interleaved, Path::Planar, Path::Generic),
                         [](const auto& info) {
                             // The returned text becomes the end of the test's name, so it has to
                             // be unique and free of spaces and punctuation.
                             switch (info.param) {
                             case Path::Interleaved: return "Interleaved";
                             case Path::Planar: return "Planar";
                             default: return "Generic";
                             }
                         });
