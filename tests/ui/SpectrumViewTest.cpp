/*
 * Checks how levels become lit dots and how those dots are painted. litDots is first tested alone,
 * then serves as the reference when the rendered view is sampled at its dot centres and each pixel
 * is sorted into unlit, white or yellow.
 */
#include "ui/SpectrumView.h"

#include "ui/TOLVOTheme.h"

#include "UiTest.h"

#include <limits>

using namespace tolvo;
using tolvo::test::pixelAt;
using tolvo::test::UiTest;

TEST(SpectrumViewLevels, LitDotsRoundHalfAwayFromZeroAndClamp) {
    struct Case {
        float level;
        int lit;
    };
    // Level times 7 is rounded: 0.07 gives 0.49 and so 0, 0.5 gives 3.5 and so 4, 0.64 gives 4.48
    // and so 4. NaN counts as silence, infinity as full.
    const Case cases[] = {{0, 0}, {0.07f, 0}, {0.5f, 4}, {0.64f, 4}, {0.8f, 6}, {1, 7}, {3, 7}, {-1, 0},
                          {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 7}};
    for (const auto& c : cases) EXPECT_EQ(SpectrumView::litDots(c.level, 7), c.lit) << c.level;
}

class SpectrumViewRender : public UiTest {
protected:
    enum class Dot { unlit, white, yellow };
    static Dot classify(const QColor& c) {
        // Alpha is tested first because a faint grid dot would otherwise fall through to white.
        if (c.alpha() < 40) return Dot::unlit;
        if (c.blue() < 80 && c.red() > 200) return Dot::yellow;
        return Dot::white;
    }
    SpectrumView view;
    void SetUp() override { view.resize(250, 34); }
};

TEST_F(SpectrumViewRender, ColumnsLightFromTheBottomWithTheTopFifthYellow) {
    std::vector<float> levels(16, 0.0f);
    levels[0] = 0.5f;
    levels[1] = 0.64f;
    levels[2] = 0.8f;
    levels[3] = 1.0f;
    levels[15] = 0.3f;
    view.setLevels(levels);
    const QImage image = tolvo::test::renderAt(view);
    for (int c = 0; c < 16; ++c) {
        const int lit = SpectrumView::litDots(levels[c], 7);
        for (int r = 0; r < 7; ++r) {
            // Row 0 is the top, so k counts dots from the bottom, 1 to 7. A level of 0.8 lights
            // six: the sixth is yellow and the seventh stays unlit.
            const int k = 7 - r;
            const QColor pixel = pixelAt(image, view.dotCenter(c, r));
            const Dot expected = k > lit ? Dot::unlit : (k >= 6 ? Dot::yellow : Dot::white);
            EXPECT_EQ(classify(pixel), expected) << "column " << c << " row " << r;
            if (expected == Dot::unlit) {
                EXPECT_GT(pixel.alpha(), 10); // the faint grid is drawn
            }
        }
    }
    // The 78 x 33 block is centred in the view.
    EXPECT_EQ(view.dotCenter(0, 0), QPointF((250 - 78) / 2.0 + 1.5, 0.5 + 1.5));
}

TEST_F(SpectrumViewRender, NoLevelsDrawNothingAndOneLevelIsACentredColumn) {
    view.setLevels({});
    QImage image = tolvo::test::renderAt(view);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixelColor(x, y).alpha(), 0);

    view.setLevels({1.0f});
    image = tolvo::test::renderAt(view);
    // Dots repeat every 5, so the bottom row's centre is at y = 32.
    EXPECT_EQ(view.dotCenter(0, 6), QPointF(125, 0.5 + 6 * 5 + 1.5));
    EXPECT_EQ(classify(pixelAt(image, view.dotCenter(0, 6))), Dot::white);
    EXPECT_EQ(classify(pixelAt(image, view.dotCenter(0, 0))), Dot::yellow);
}
