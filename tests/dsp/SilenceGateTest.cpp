/*
 * Feeds stereo blocks to a gate that closes once silence has lasted for a limit counted in frames.
 * The gate keeps that count between calls, and one sample other than zero sets it back, so each
 * case starts with a gate of its own.
 */
#include "dsp/SilenceGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace tolvo;

namespace {
constexpr std::int64_t limit = 48000;
constexpr std::int64_t frames = 512;

bool checkBlock(SilenceGate& gate, const std::vector<float>& block) {
    return gate.check(block.data(), static_cast<std::int64_t>(block.size()), frames, limit);
}

std::vector<float> silentBlock() { return std::vector<float>(2 * frames, 0.0f); }
} // namespace

TEST(SilenceGate, ClosesOnTheBlockThatCompletesTheLimitAndStaysClosed) {
    SilenceGate gate;
    // 93 * 512 = 47616 frames are still under the limit of 48000; block 94 brings 48128.
    for (int block = 1; block <= 93; ++block) ASSERT_FALSE(checkBlock(gate, silentBlock())) << "block " << block;
    EXPECT_TRUE(checkBlock(gate, silentBlock())); // 94 * 512 >= 48000
    for (int block = 0; block < 200; ++block) EXPECT_TRUE(checkBlock(gate, silentBlock()));
}

TEST(SilenceGate, OneSampleDecidesWhetherTheBlockIsSilence) {
    struct Case {
        const char* name;
        float sample;
        bool silent;
    };
    const Case cases[] = {
        {"positive zero", 0.0f, true},
        {"negative zero", -0.0f, true},
        {"smallest denormal", std::numeric_limits<float>::denorm_min(), false},
        {"quiet signal", -1e-6f, false},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilenceGate gate;
        // Ninety-four silent blocks close the gate first, so the result of the next check shows
        // whether the sample reopened it.
        for (int block = 0; block < 94; ++block) checkBlock(gate, silentBlock());
        auto block = silentBlock();
        block[777] = c.sample;
        EXPECT_EQ(checkBlock(gate, block), c.silent);
        // Reopening starts the count over: a closed gate needs a whole limit again.
        EXPECT_EQ(checkBlock(gate, silentBlock()), c.silent);
    }
}
