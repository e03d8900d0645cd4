#include "ui/TOLVOTheme.h"

#include "ui/PanelSurface.h"

#include "UiTest.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>

using namespace tolvo;
using tolvo::test::pixelAt;
using tolvo::test::renderAt;
using tolvo::test::UiTest;

class TOLVOTheme_ : public UiTest {};

// The card as it is painted: magenta at the top left, through violet, to ink at the bottom right,
// inside rounded corners.
TEST_F(TOLVOTheme_, ThePanelCardRunsFromMagentaThroughVioletToInk) {
    PanelSurface surface(PanelSurface::Kind::gradient);
    surface.resize(320, 500);
    const QImage image = renderAt(surface, 1);
    const QColor topLeft = pixelAt(image, {24, 24});
    const QColor middle = pixelAt(image, {160, 250});
    const QColor bottomRight = pixelAt(image, {296, 476});
    EXPECT_GT(topLeft.red(), topLeft.blue()) << "magenta leads";
    EXPECT_GT(topLeft.blue(), topLeft.green());
    EXPECT_GT(middle.blue(), middle.red()) << "violet in the middle";
    EXPECT_LT(bottomRight.lightnessF(), 0.15) << "ink at the end";
    EXPECT_LT(bottomRight.lightnessF(), middle.lightnessF() / 2);
    EXPECT_EQ(pixelAt(image, {0.5, 0.5}).alpha(), 0) << "the corner is rounded off";
    EXPECT_GT(topLeft.alphaF(), 0.9);
}

// The type scale as drawn: each face of the panel is larger than the next, and the bold caption
// is heavier (wider) than the regular one at the same size.
TEST_F(TOLVOTheme_, TheTypeScaleDrawsInItsOrder) {
    const QString sample = QStringLiteral("Bass 30 Hz");
    const QFont scale[] = {TOLVOTheme::title(), TOLVOTheme::band(), TOLVOTheme::button(), TOLVOTheme::frequency(),
                           TOLVOTheme::caption()};
    for (std::size_t i = 1; i < std::size(scale); ++i) {
        EXPECT_GT(QFontMetricsF(scale[i - 1]).height(), QFontMetricsF(scale[i]).height()) << i;
    }
    EXPECT_GT(QFontMetricsF(TOLVOTheme::captionBold()).horizontalAdvance(sample),
              QFontMetricsF(TOLVOTheme::caption()).horizontalAdvance(sample));
    EXPECT_GT(QFontMetricsF(TOLVOTheme::tracked(TOLVOTheme::caption(), 1.0)).horizontalAdvance(sample),
              QFontMetricsF(TOLVOTheme::caption()).horizontalAdvance(sample) + 8);
}

#ifdef TOLVO_FONTS_EMBEDDED
TEST_F(TOLVOTheme_, EmbeddedUrbanistFacesResolveForEveryWeightUsed) {
    // Registered once by the fixture; a second registration finds the same three files.
    EXPECT_EQ(TOLVOTheme::registerFonts(), 3);
    for (const QFont& f : {TOLVOTheme::caption(), TOLVOTheme::sliderLabel(), TOLVOTheme::captionBold()}) {
        const QFontInfo info(f);
        EXPECT_EQ(info.family(), QStringLiteral("Urbanist"));
        EXPECT_EQ(info.weight(), f.weight());
    }
}
#endif
