#include "ui/TOLVOTheme.h"

#include "UiTest.h"

#include <QFontInfo>

using namespace tolvo;
using tolvo::test::UiTest;

class TOLVOTheme_ : public UiTest {};

TEST_F(TOLVOTheme_, BrandColoursAndGradients) {
    EXPECT_EQ(TOLVOTheme::magenta(), QColor(187, 44, 144));
    EXPECT_EQ(TOLVOTheme::violet(), QColor(103, 48, 220));
    EXPECT_EQ(TOLVOTheme::yellow(), QColor(246, 216, 24));
    EXPECT_EQ(TOLVOTheme::ink(), QColor(0, 11, 26));

    const QLinearGradient panel = TOLVOTheme::panelGradient(QRectF(0, 0, 320, 500));
    EXPECT_EQ(panel.start(), QPointF(0, 0));
    EXPECT_EQ(panel.finalStop(), QPointF(320, 500));
    ASSERT_EQ(panel.stops().size(), 3);
    EXPECT_DOUBLE_EQ(panel.stops()[1].first, 0.5);
    EXPECT_NEAR(panel.stops()[0].second.alphaF(), 0.95, 0.005);
    EXPECT_EQ(panel.stops()[2].second.rgb(), TOLVOTheme::ink().rgb());

    const QLinearGradient card = TOLVOTheme::cardGradient(QRectF(10, 20, 100, 50));
    EXPECT_EQ(card.start(), QPointF(10, 20));
    EXPECT_EQ(card.finalStop(), QPointF(10, 70));
    EXPECT_NEAR(card.stops()[1].second.alphaF(), 0.03, 0.005);
}

TEST_F(TOLVOTheme_, NamedFacesHaveTheirSizesAndWeights) {
    struct Case {
        const QFont& font;
        int size;
        QFont::Weight weight;
    };
    const Case cases[] = {
        {TOLVOTheme::title(), 22, QFont::DemiBold},   {TOLVOTheme::band(), 15, QFont::Medium},
        {TOLVOTheme::button(), 12, QFont::DemiBold},  {TOLVOTheme::frequency(), 11, QFont::Normal},
        {TOLVOTheme::caption(), 10, QFont::Normal},   {TOLVOTheme::captionBold(), 10, QFont::DemiBold},
        {TOLVOTheme::sliderLabel(), 10, QFont::Medium},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.font.pixelSize(), c.size);
        EXPECT_EQ(c.font.weight(), c.weight);
    }
    EXPECT_EQ(TOLVOTheme::font(13, QFont::Medium), TOLVOTheme::font(13, QFont::Medium));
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
