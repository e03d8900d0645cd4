/*
 * Checks the row of preset pills against the EQPresets catalogue. Bands go in through setBands,
 * which decides the highlighted pill and its colours; a click or Space on a pill comes back out as
 * applyRequested carrying the whole preset. The tests address pills by catalogue index.
 */
#include "ui/PresetPills.h"

#include "dsp/EQConfig.h"
#include "dsp/EQPresets.h"
#include "ui/CapsuleButton.h"
#include "ui/TOLVOTheme.h"

#include "UiTest.h"

#include <QSignalSpy>
#include <QTest>

using namespace tolvo;
using tolvo::test::UiTest;

class PresetPillsTest : public UiTest {
protected:
    static std::vector<EQBand> bandsOf(const EQPreset& preset) {
        // Starting from the default config gives the bands as they stand once the preset has been
        // applied, ready to be passed to setBands.
        EQConfig config = EQConfig::defaultConfig();
        preset.applyTo(config);
        return config.bands;
    }
    // Index 3 has to stay the preset labelled ROCK, because the highlight and click tests pair it
    // with pill(3).
    const EQPreset& rock() const { return EQPresets::all()[3]; }

    PresetPills pills{EQPresets::all()};
};

TEST_F(PresetPillsTest, OnePillPerPresetInCatalogueOrderUpperCase) {
    const char* names[] = {"AIRPODS", "VOCAL", "ELECTRO", "ROCK"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pills.pill(i)->text(), QString::fromLatin1(names[i]));
}

TEST_F(PresetPillsTest, HighlightFollowsTheMatchingPreset) {
    pills.setBands(EQConfig::defaultConfig().bands);
    EXPECT_EQ(pills.highlighted(), -1);

    auto bands = bandsOf(rock());
    pills.setBands(bands);
    EXPECT_EQ(pills.highlighted(), 3);
    EXPECT_EQ(pills.pill(3)->look().fill, TOLVOTheme::yellow());
    EXPECT_EQ(pills.pill(3)->look().text, TOLVOTheme::ink());
    EXPECT_EQ(pills.pill(0)->look().fill, TOLVOTheme::white(0.08));

    bands[1].gain += 0.4; // still within half a decibel
    pills.setBands(bands);
    EXPECT_EQ(pills.highlighted(), 3);
    // The additions accumulate: 0.4 + 0.6 puts this band 1.0 dB from the preset, outside the
    // tolerance, so no pill matches and the result is -1.
    bands[1].gain += 0.6; // one slider step away
    pills.setBands(bands);
    EXPECT_EQ(pills.highlighted(), -1);
    EXPECT_EQ(pills.pill(3)->look().fill, TOLVOTheme::white(0.08));
}

TEST_F(PresetPillsTest, ClickingOrSpaceAsksToApplyThatPresetAgainAndAgain) {
    pills.setBands(bandsOf(rock()));
    QSignalSpy applied(&pills, &PresetPills::applyRequested);
    pills.resize(pills.sizeHint());
    QTest::mouseClick(pills.pill(3), Qt::LeftButton);
    QTest::mouseClick(pills.pill(3), Qt::LeftButton); // the highlighted pill applies again
    QTest::keyClick(pills.pill(1), Qt::Key_Space);
    ASSERT_EQ(applied.count(), 3);
    EXPECT_EQ(applied.at(0).at(0).value<EQPreset>(), rock());
    EXPECT_EQ(applied.at(2).at(0).value<EQPreset>(), EQPresets::all()[1]);
}

TEST_F(PresetPillsTest, TabMovesFocusAlongThePills) {
    pills.show();
    pills.activateWindow();
    // Keyboard focus needs an active window. Without it focusWidget() could be null, and the key
    // clicks below are sent straight to that pointer, so the test stops here on failure.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&pills));
    pills.pill(0)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), pills.pill(1));
    QSignalSpy applied(&pills, &PresetPills::applyRequested);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_EQ(applied.count(), 1);
    EXPECT_EQ(applied.at(0).at(0).value<EQPreset>().name, "Vocal");
}
