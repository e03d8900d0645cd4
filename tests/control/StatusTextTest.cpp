#include "control/StatusText.h"

#include "dsp/EQConfig.h"
#include "dsp/EQPresets.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tolvo;

namespace {

std::vector<EQBand> bandsOf(const std::string& name) {
    for (const EQPreset& preset : EQPresets::all()) {
        if (preset.name != name) continue;
        EQConfig config = EQConfig::defaultConfig();
        preset.applyTo(config);
        return config.bands;
    }
    throw std::out_of_range(name);
}

} // namespace

TEST(StatusText, FollowsTheStatusAndNamesTheCorrectionOnAndTheMatchingPreset) {
    const auto flat = EQConfig::defaultConfig().bands;
    const auto rock = bandsOf("Rock");
    const CorrectionProfile on{"AKG K701", -5.8, {}};
    CorrectionProfile off = on;
    off.enabled = false;
    struct Case {
        EQStatus::Status status;
        std::vector<EQBand> bands;
        std::optional<CorrectionProfile> correction;
        QString text;
    };
    const Case cases[] = {
        {EQStatus::Capturing{0.5f, 0}, flat, {}, "Speakers · 48 kHz"},
        {EQStatus::Capturing{0.5f, 3}, rock, {}, "Speakers · 48 kHz · 3 glitches/s · ROCK"},
        {EQStatus::Capturing{0.5f, -1}, flat, {}, "Speakers · 48 kHz"},
        {EQStatus::Capturing{0.5f, 0}, rock, on, "Speakers · 48 kHz · AKG K701 · ROCK"},
        {EQStatus::Capturing{0.5f, 0}, flat, off, "Speakers · 48 kHz"},
        {EQStatus::Failed{"Couldn't start"}, rock, on, "Couldn't start"},
        {EQStatus::Off{}, flat, {}, "Off — audio untouched"},
        {EQStatus::Off{}, rock, on, "Off — audio untouched · ROCK"},
        {EQStatus::Starting{}, bandsOf("AirPods"), {}, "Starting… · AIRPODS"},
        {EQStatus::Idle{}, flat, on, "Speakers · 48 kHz · AKG K701"},
        {EQStatus::PermissionDenied{}, rock, {}, "Needs access to the sound server"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusText::of(c.status, "Speakers · 48 kHz", c.bands, c.correction), c.text) << c.text.toStdString();
    auto nudged = rock;
    nudged[2].gain += 0.5; // half a decibel off the preset is no longer it
    EXPECT_EQ(StatusText::presetSuffix(nudged), QString());
}
