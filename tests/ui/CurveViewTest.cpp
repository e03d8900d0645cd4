#include "ui/CurveView.h"

#include "dsp/EQConfig.h"
#include "ui/TOLVOTheme.h"

#include "UiTest.h"

using namespace tolvo;
using tolvo::test::pixelAt;
using tolvo::test::UiTest;

class CurveViewRender : public UiTest {
protected:
    static bool isYellow(const QColor& c) {
        return c.alpha() > 200 && std::abs(c.red() - 246) < 12 && std::abs(c.green() - 216) < 12 && c.blue() < 60;
    }
    static std::vector<EQBand> bandsWithGains(std::vector<double> gains) {
        std::vector<EQBand> bands;
        for (double g : gains) bands.emplace_back("", 1000, g);
        return bands;
    }
    CurveView view;
    void SetUp() override { view.resize(250, 30); }
};

TEST_F(CurveViewRender, FlatBandsPutTheDotsOnTheZeroLineAndMarkTheActiveBand) {
    view.setBands(EQConfig::defaultConfig().bands);
    view.setActive(2);
    const QImage image = tolvo::test::renderAt(view);
    // Dots every 6 from the first column centre (25) on the mid line, yellow.
    for (double x = 25 + 6; x < 125 - 4; x += 6) EXPECT_TRUE(isYellow(pixelAt(image, {x, 15}))) << "x " << x;
    // Between two dots only the faint zero line.
    EXPECT_LT(pixelAt(image, {25 + 9, 15}).alpha(), 60);
    EXPECT_EQ(pixelAt(image, {125, 15}), QColor(Qt::white)); // the active band's marker
    EXPECT_FALSE(isYellow(pixelAt(image, {25 + 6, 5})));
}

TEST_F(CurveViewRender, InterpolatesStraightBetweenBandGains) {
    view.setBands(bandsWithGains({24, -24}));
    view.setActive(-1);
    const QImage image = tolvo::test::renderAt(view);
    // Columns at 62.5 and 187.5; the dot at x = 62.5 + 60 lies halfway down the slope.
    const double x = 62.5 + 60, y = 30 * (60 / 125.0);
    EXPECT_TRUE(isYellow(pixelAt(image, {x, y})));
    EXPECT_NE(pixelAt(image, {62.5, 0.5}), QColor(Qt::white)); // no marker for an active index out of range
}

TEST_F(CurveViewRender, OneBandOrNoneDrawsOnlyTheZeroLine) {
    for (const auto& gains : {std::vector<double>{}, std::vector<double>{12}}) {
        view.setBands(bandsWithGains(gains));
        view.setActive(0);
        const QImage image = tolvo::test::renderAt(view);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (y == 29 || y == 30) continue; // the 1-wide zero line at mid-height (device pixels 29-30)
                ASSERT_EQ(c.alpha(), 0) << x << "," << y;
            }
        }
    }
}

// With a correction the dots are the sketch moved by the correction's response, and a fainter line
// shows the correction alone; switched off, the bands alone again.
TEST_F(CurveViewRender, ACorrectionMovesTheDotsAndShowsItselfAsAFainterLine) {
    view.setBands(EQConfig::defaultConfig().bands); // flat: the dots on the zero line
    view.setActive(-1);
    CorrectionProfile correction{"Phones", -12, {}, true};
    view.setCorrection(correction);
    EXPECT_DOUBLE_EQ(view.correctionAt(125), -12);
    const QImage image = tolvo::test::renderAt(view);
    const double y = 15 + 15 * 12 / 24.0; // -12 dB on the ±24 dB scale
    EXPECT_TRUE(isYellow(pixelAt(image, {25 + 6, y}))) << "the dots follow the whole chain";
    EXPECT_FALSE(isYellow(pixelAt(image, {25 + 6, 15})));

    // A peak at the middle column's frequency shows there, not at the sides.
    view.setCorrection(CorrectionProfile{"Phones", 0, {{CorrectionFilter::Type::peaking, true, 500, 12, 2}}, true});
    EXPECT_NEAR(view.correctionAt(125), 12, 1e-6);
    EXPECT_NEAR(view.correctionAt(25), 0, 0.05);
    const QImage peak = tolvo::test::renderAt(view);
    const QColor line = pixelAt(peak, {124, 7.5}); // between the dots at 121 and 127, on the correction's own line
    EXPECT_GT(line.alpha(), 40);
    EXPECT_FALSE(isYellow(line));

    correction.enabled = false;
    view.setCorrection(correction);
    EXPECT_EQ(view.correctionAt(125), 0);
    EXPECT_TRUE(isYellow(pixelAt(tolvo::test::renderAt(view), {25 + 6, 15})));
}
