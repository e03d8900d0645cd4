#include "dsp/EQConfig.h"
#include "dsp/EQPresets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <thread>

using namespace tolvo;

namespace {
std::vector<EQBand> bandsWithGains(std::vector<double> gains) {
    std::vector<EQBand> bands;
    for (double g : gains) bands.emplace_back("", 1000, g);
    return bands;
}
} // namespace

TEST(EQModel, DefaultConfigIsFiveFlatBandsWithStableDistinctIds) {
    const auto& config = EQConfig::defaultConfig();
    ASSERT_EQ(config.bands.size(), 5u);
    const char* labels[] = {"Bass", "Low-Mid", "Mid", "High-Mid", "Treble"};
    const double frequencies[] = {30, 125, 500, 2000, 8000};
    std::set<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(config.bands[i].label, labels[i]);
        EXPECT_EQ(config.bands[i].frequency, frequencies[i]);
        EXPECT_EQ(config.bands[i].gain, 0);
        ids.insert(config.bands[i].id.toString());
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(config.outputGain, 0);

    EQConfig a = EQConfig::defaultConfig();
    EQConfig b = EQConfig::defaultConfig();
    a.bands[0].gain = 3;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a.bands[i].id, b.bands[i].id);
}

TEST(EQModel, DefaultConfigIsBuiltOnceAcrossThreads) {
    const EQConfig* seen[8] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &EQConfig::defaultConfig(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, &EQConfig::defaultConfig());
}

// What the presets do to the sound is checked by the equalizer's responses; here, what they are to
// the panel: four names, in order, each its own identity, the output gain part of the preset.
TEST(EQModel, CatalogueOffersFourNamedPresetsInOrder) {
    const auto& all = EQPresets::all();
    std::vector<std::string> names;
    for (const EQPreset& preset : all) names.push_back(preset.id());
    EXPECT_EQ(names, (std::vector<std::string>{"AirPods", "Vocal", "Electro", "Rock"}));
    EQPreset withoutOutput = all[3];
    withoutOutput.outputGain = 0;
    EXPECT_NE(all[3], withoutOutput);
}

TEST(EQModel, MatchingUsesAHalfDecibelToleranceAndIgnoresOutputGain) {
    struct Case {
        std::vector<double> gains;
        const char* expected; // nullptr: no match
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0}, nullptr},
        {{20, 2, -12, -2, 2}, "AirPods"},
        {{20.49, 2, -12, -2, 2}, "AirPods"},
        {{20.5, 2, -12, -2, 2}, nullptr},
        {{-2.4, -1, 3, 4, 1.4}, "Vocal"},
        {{20, 2, -12, -2}, nullptr},
        {{20, 2, -12, -2, 2, 0}, nullptr},
        {{NAN, 2, -12, -2, 2}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        const auto match = EQPresets::matching(bandsWithGains(c.gains));
        if (c.expected) {
            ASSERT_TRUE(match.has_value()) << c.expected;
            EXPECT_EQ(match->name, c.expected);
        } else {
            EXPECT_FALSE(match.has_value()) << (match ? match->name : "");
        }
    }
}

TEST(EQModel, ApplyingAPresetSetsGainsAndOutputAndKeepsIdentity) {
    EQConfig config = EQConfig::defaultConfig();
    const EQPreset& rock = EQPresets::all()[3];
    rock.applyTo(config);
    EXPECT_EQ(config.gains(), (std::vector<double>{10, 0, -2, -6, 2}));
    EXPECT_EQ(config.outputGain, -0.5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(config.bands[i].id, EQConfig::defaultConfig().bands[i].id);
        EXPECT_EQ(config.bands[i].label, EQConfig::defaultConfig().bands[i].label);
        EXPECT_EQ(config.bands[i].frequency, EQConfig::defaultConfig().bands[i].frequency);
    }
    ASSERT_TRUE(EQPresets::matching(config.bands));
    EXPECT_EQ(EQPresets::matching(config.bands)->name, "Rock");

    // Preset gains beyond the last band are ignored; bands beyond the last gain keep theirs.
    EQConfig three{{EQBand("a", 1, 7), EQBand("b", 2, 7), EQBand("c", 3, 7)}, 0, std::nullopt};
    EQPreset{"long", {1, 2, 3, 4, 5}, 1}.applyTo(three);
    EXPECT_EQ(three.gains(), (std::vector<double>{1, 2, 3}));
    EQPreset{"short", {9}, 0}.applyTo(three);
    EXPECT_EQ(three.gains(), (std::vector<double>{9, 2, 3}));
}

TEST(EQPresetsTest, APresetIsFoundByItsNameInAnyCaseAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"Rock", "Rock"}, {"rock", "Rock"}, {"AIRPODS", "AirPods"}, {"vOCAL", "Vocal"},
        {"Roc", nullptr}, {"Rock ", nullptr}, {"", nullptr},        {"Jazz", nullptr},
    };
    for (const auto& [asked, found] : cases) {
        const auto preset = EQPresets::named(asked);
        EXPECT_EQ(preset ? preset->name : "none", found ? found : "none") << asked;
    }
}
