/*
 * Checks a spectrum meter against figures worked out by hand: samples go into a ring, and each
 * levels() call transforms the newest 1024 of them and moves 16 band levels towards the result.
 * The levels carry over from call to call, so the number of levels() calls matters as much as the
 * audio. Tests that need a known first step therefore use a fresh analyzer and read it once.
 */
#include "dsp/SpectrumAnalyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace tolvo;

namespace {

constexpr int N = SpectrumAnalyzer::fftSize;

// bin counts cycles in fftSize samples, so an integer puts the tone exactly on one transform bin
// and 13.3 puts it between two.
std::vector<float> sine(double bin, double amplitude, int length = N) {
    std::vector<float> samples(length);
    for (int n = 0; n < length; ++n)
        samples[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * bin * n / N));
    return samples;
}

void fill(SpectrumAnalyzer& analyzer, const std::vector<float>& samples) {
    analyzer.append(samples.data(), static_cast<std::int64_t>(samples.size()));
}

// Maps -50 dB to 0 and +10 dB to 1, without clipping: magnitude 1 is 0 dB and gives 50 / 60 =
// 0.833.
double levelOf(double magnitude) { return (20.0 * std::log10(magnitude) + 50.0) / 60.0; }

} // namespace

TEST(SpectrumAnalyzer, BandsCoverLogSpacedBinRanges) {
    const int expected[16][2] = {{1, 2},     {1, 2},     {2, 3},     {3, 4},     {4, 7},     {7, 10},
                                 {10, 15},   {15, 22},   {22, 33},   {33, 49},   {49, 72},   {72, 107},
                                 {107, 158}, {158, 234}, {234, 346}, {346, 511}};
    const auto& bins = SpectrumAnalyzer::bandBins();
    for (int b = 0; b < 16; ++b) {
        EXPECT_EQ(bins[b].lo, expected[b][0]) << "band " << b;
        EXPECT_EQ(bins[b].hi, expected[b][1]) << "band " << b;
    }
}

TEST(SpectrumAnalyzer, SilentRingStaysAtZero) {
    SpectrumAnalyzer analyzer;
    for (int call = 0; call < 3; ++call) EXPECT_EQ(analyzer.levels(), std::vector<float>(16, 0.0f));
    fill(analyzer, std::vector<float>(N, 0.0f));
    EXPECT_EQ(analyzer.levels(), std::vector<float>(16, 0.0f));
}

TEST(SpectrumAnalyzer, FullScaleSineAtBin40RisesToOneInBand9AndFallsBack) {
    SpectrumAnalyzer analyzer;
    fill(analyzer, sine(40, 1.0));

    // |X[40]| = 0.8165 * 512, m = 3.27, +10.3 dB: the level clips at 1.
    const float rising[] = {0.6f, 0.84f, 0.936f};
    // Each call covers 60 % of the distance left to the target: 0.6, then 0.6 + 0.6 * 0.4 = 0.84,
    // then 0.84 + 0.6 * 0.16 = 0.936.
    for (float expected : rising) EXPECT_FLOAT_EQ(analyzer.levels()[9], expected);
    std::vector<float> settled;
    for (int call = 0; call < 40; ++call) settled = analyzer.levels();
    EXPECT_FLOAT_EQ(settled[9], 1.0f);
    // The window spreads a tone on bin 40 only to bins 39 and 41, which also lie in band 9, so
    // distant bands stay near zero.
    for (int b : {0, 1, 2, 3, 4, 13, 14, 15}) EXPECT_LT(settled[b], 0.05f) << "band " << b;

    fill(analyzer, std::vector<float>(N, 0.0f));
    // Falling is slower: a call keeps 82 % of the level, so 0.82 is followed by 0.82 * 0.82 =
    // 0.6724.
    const float falling[] = {0.82f, 0.6724f};
    for (float expected : falling) EXPECT_FLOAT_EQ(analyzer.levels()[9], expected);
}

TEST(SpectrumAnalyzer, MagnitudeIsTheTransformOver128OnTheDecibelScale) {
    // Bin 40 of a sine of amplitude a has |X| = 0.8165 * 512 * a.
    for (double amplitude : {0.01, 0.1}) {
        SCOPED_TRACE(amplitude);
        SpectrumAnalyzer analyzer;
        fill(analyzer, sine(40, amplitude));
        EXPECT_NEAR(analyzer.levels()[9], 0.6 * levelOf(0.8165 * 512 * amplitude / 128), 1e-4);
    }
}

TEST(SpectrumAnalyzer, WindowsTheOldestSampleFirst) {
    // An impulse's spectrum is flat at the window's value where it sits: zero at the oldest slot.
    struct Case {
        int appendedBefore; // moves the ring's write position
        int impulseAt;      // position in the most recent 1024 samples, oldest first
    };
    const Case cases[] = {{0, 0}, {300, 0}, {300, 512}, {1023, 100}, {1500, 1023}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.appendedBefore << " appended before, impulse at " << c.impulseAt);
        SpectrumAnalyzer analyzer;
        fill(analyzer, std::vector<float>(c.appendedBefore, 0.5f));
        std::vector<float> block(N, 0.0f);
        block[c.impulseAt] = 1.0f;
        fill(analyzer, block);

        const double window = 0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * c.impulseAt / N));
        // The factor 0.6 is the first rise from zero. Position 512 gives window 1.633, -37.9 dB
        // and level 0.202, so 0.121 is read; position 100 lies below -50 dB and is held at 0.
        const double expected = window > 0 ? 0.6 * std::max(levelOf(window / 128), 0.0) : 0.0;
        for (float level : analyzer.levels()) EXPECT_NEAR(level, expected, 1e-4);
    }
}

TEST(SpectrumAnalyzer, LongAndChoppedAppendsAndMixdownsFillTheSameRing) {
    const auto signal = sine(13.3, 0.3, 3000);
    SpectrumAnalyzer whole, chopped, interleaved, planar;
    fill(whole, signal);
    for (std::size_t start = 0; start < signal.size(); start += 100) chopped.append(signal.data() + start, 100);

    // Mixdowns whose mean is the signal: the left channel carries it twice, the right is silent.
    std::vector<float> stereo(2 * signal.size()), left(signal.size()), right(signal.size(), 0.0f);
    // Doubling and halving a float are exact here, so the mixdowns can be compared for equality.
    for (std::size_t i = 0; i < signal.size(); ++i) stereo[2 * i] = left[i] = 2 * signal[i];
    interleaved.appendInterleaved(stereo.data(), static_cast<std::int64_t>(signal.size()), 2);
    planar.appendPlanar(left.data(), right.data(), static_cast<std::int64_t>(signal.size()));

    const auto expected = whole.levels();
    // Rules out that the comparisons below pass merely because all levels are zero.
    EXPECT_GT(expected[6], 0.3f); // bins 10-15
    EXPECT_EQ(chopped.levels(), expected);
    EXPECT_EQ(interleaved.levels(), expected);
    EXPECT_EQ(planar.levels(), expected);
}
