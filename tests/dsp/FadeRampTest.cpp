/*
 * Feeds blocks of ones through a gain ramp, so that each output sample is the gain itself. A table
 * runs short fades over two successive blocks and compares every value; the other tests compare
 * one long ramp rendered whole with the same ramp rendered in pieces, and mono with interleaved
 * and planar output. A ramp is started once and then advances with each apply, so the order of
 * calls on one object matters.
 */
#include "dsp/FadeRamp.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace tolvo;

namespace {

std::vector<float> ones(std::size_t count) { return std::vector<float>(count, 1.0f); }

struct RampCase {
    const char* name;
    std::function<void(FadeRamp&)> begin;
    std::vector<float> firstBlock; // six frames of ones, one channel
    std::vector<float> laterBlock; // the next six
};

class FadeRampCases : public ::testing::TestWithParam<RampCase> {};

} // namespace

TEST_P(FadeRampCases, ShapesBlocksOfOnes) {
    const RampCase& c = GetParam();
    FadeRamp ramp;
    c.begin(ramp);
    auto block = ones(6);
    ramp.apply(block.data(), 6, 1);
    EXPECT_EQ(block, c.firstBlock);
    // apply works in place, so the block is refilled while the ramp keeps its position. After
    // fadeIn(8) the first block used gains 0/8 to 5/8, and this one goes on at 6/8 = 0.75.
    block = ones(6);
    ramp.apply(block.data(), 6, 1);
    EXPECT_EQ(block, c.laterBlock);
}

INSTANTIATE_TEST_SUITE_P(
    FadeRamp, FadeRampCases,
    ::testing::Values(
        RampCase{"Fresh", [](FadeRamp&) {}, ones(6), ones(6)},
        RampCase{"FadeIn4", [](FadeRamp& r) { r.fadeIn(4); }, {0, 0.25f, 0.5f, 0.75f, 1, 1}, ones(6)},
        RampCase{"FadeOut4", [](FadeRamp& r) { r.fadeOut(4); }, {1, 0.75f, 0.5f, 0.25f, 0, 0}, std::vector<float>(6, 0.0f)},
        RampCase{"FadeInZeroPassesUntouched", [](FadeRamp& r) { r.fadeIn(0); }, ones(6), ones(6)},
        RampCase{"FadeOutZeroSilencesAtOnce", [](FadeRamp& r) { r.fadeOut(0); }, std::vector<float>(6, 0.0f),
                 std::vector<float>(6, 0.0f)},
        RampCase{"FadeInSpanningBlocks", [](FadeRamp& r) { r.fadeIn(8); }, {0, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f},
                 {0.75f, 0.875f, 1, 1, 1, 1}},
        RampCase{"FadeInReplacesFadeOut", [](FadeRamp& r) { r.fadeOut(2); r.fadeIn(4); }, {0, 0.25f, 0.5f, 0.75f, 1, 1},
                 ones(6)}),
    [](const auto& info) { return info.param.name; });

TEST(FadeRamp, LongRampContinuesExactlyAcrossBlocks) {
    constexpr int total = 7200;
    constexpr int length = total + 1000;
    for (const bool fadingIn : {true, false}) {
        SCOPED_TRACE(fadingIn ? "fade in" : "fade out");
        FadeRamp whole, blocks;
        for (FadeRamp* r : {&whole, &blocks}) fadingIn ? r->fadeIn(total) : r->fadeOut(total);

        auto expected = ones(length);
        whole.apply(expected.data(), length, 1);
        auto actual = ones(length);
        // 8200 frames make 16 blocks of 512 and a last one of 8, which std::min cuts to size.
        for (int start = 0; start < length; start += 512) blocks.apply(actual.data() + start, std::min(512, length - start), 1);

        EXPECT_EQ(actual, expected);
        // Frame k has gain k / 7200 when fading in, so the last ramp frame is still one step short
        // and the end value first appears at frame 7200.
        EXPECT_NEAR(expected[total - 1], fadingIn ? 7199.0 / 7200.0 : 1.0 / 7200.0, 1e-6);
        EXPECT_EQ(expected[total], fadingIn ? 1.0f : 0.0f);
    }
}

TEST(FadeRamp, EveryChannelOfAFrameAndBothPlanarBuffersGetTheSameGain) {
    FadeRamp mono, interleaved, planar;
    // Each layout needs its own ramp, because an apply call moves the ramp on and a shared one
    // would give the second layout later gains.
    for (FadeRamp* r : {&mono, &interleaved, &planar}) r->fadeOut(4);

    auto reference = ones(6);
    mono.apply(reference.data(), 6, 1);
    auto stereo = ones(12);
    interleaved.apply(stereo.data(), 6, 2);
    auto left = ones(6), right = ones(6);
    planar.applyPlanar(left.data(), right.data(), 6);

    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(stereo[2 * i], reference[i]);
        EXPECT_EQ(stereo[2 * i + 1], reference[i]);
        EXPECT_EQ(left[i], reference[i]);
        EXPECT_EQ(right[i], reference[i]);
    }
}
