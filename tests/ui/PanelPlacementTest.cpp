#include "ui/PanelPlacement.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvo;

TEST(PanelPlacement, BesideTheBarOnItsSideCentredOnTheIconInsideTheWorkArea) {
    const QSize window(348, 625); // a 320 x 597 card in a shadow margin of 14
    const QRect screen(0, 0, 1280, 800);
    struct Case {
        const char* what;
        QRect icon; // empty: the host gives no geometry
        QPoint pointer;
        QRect workArea;
        QPoint topLeft; // of the window; the card is 14 further in
        bool stale = false; // the pointer is not on the icon
    };
    const Case cases[] = {
        // XEmbed: the card meets the icon's bottom edge, centred on it.
        {"icon in a top bar", {600, 0, 24, 28}, {}, screen, {612 - 160 - 14, 28 - 14}},
        {"icon at the top right", {1257, 1, 22, 26}, {}, screen, {1280 - 320 - 14, 27 - 14}},
        {"icon in a bottom bar", {600, 772, 24, 28}, {}, screen, {612 - 160 - 14, 772 - 597 - 14}},
        // No geometry, no reserved space: the pointer on the icon tells the edge; the bar is taken
        // to be 32 deep, or twice as deep as the pointer is from the edge.
        {"pointer in a top bar", {}, {1260, 12}, screen, {1280 - 320 - 14, 32 - 14}},
        {"pointer low in a top bar", {}, {640, 20}, screen, {640 - 160 - 14, 41 - 14}},
        {"pointer in a bottom bar", {}, {640, 790}, screen, {640 - 160 - 14, 768 - 597 - 14}},
        {"pointer in a right bar", {}, {1270, 400}, screen, {1248 - 320 - 14, 400 - 298 - 14}},
        {"pointer deep in a bottom bar", {}, {640, 760}, screen, {640 - 160 - 14, 800 - 64 - 597 - 14}},
        // A pointer on no bar (a stale position) tells nothing: a top bar is taken, and the panel
        // opens in its corner, where trays sit.
        {"pointer mid-screen", {}, {640, 400}, screen, {1280 - 320 - 14, 32 - 14}, true},
        {"pointer mid-left", {}, {100, 400}, screen, {1280 - 320 - 14, 32 - 14}, true},
        // A bar that reserves its space: its strip tells, even where the pointer is stale; then
        // in the strip's corner too.
        {"reserved bottom strip", {}, {0, 0}, {0, 0, 1280, 770}, {1280 - 320 - 14, 770 - 597 - 14}, true},
        {"reserved top strip, stale pointer", {}, {300, 500}, {0, 32, 1280, 768}, {1280 - 320 - 14, 32 - 14}, true},
        {"reserved left strip, stale pointer", {}, {600, 100}, {48, 0, 1232, 800}, {48 - 14, 800 - 597 - 14}, true},
        {"pointer in a reserved left strip", {}, {20, 400}, {48, 0, 1232, 800}, {48 - 14, 400 - 298 - 14}},
        {"pointer in the top of two strips", {}, {300, 10}, {0, 30, 1280, 740}, {300 - 160 - 14, 30 - 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PanelPlacement p = PanelPlacement::compute(window, 14, c.icon, c.pointer, screen, c.workArea);
        EXPECT_EQ(p.window.topLeft(), c.topLeft);
        EXPECT_EQ(p.window.size(), window);
        EXPECT_EQ(p.scale, 1);
        const QRect card = p.window.adjusted(14, 14, -14, -14);
        EXPECT_TRUE(c.workArea.contains(card));
        // Never over what was clicked.
        if (!c.stale) {
            EXPECT_FALSE(card.intersects(c.icon.isEmpty() ? QRect(c.pointer, QSize(1, 1)) : c.icon));
        }
    }
}

TEST(PanelPlacement, APanelTallerThanTheWorkAreaIsScaledDownToFit) {
    // 1280 x 800 at a scale of 2: 640 x 400 logical, a 30-high bar on top reserving its space.
    const QSize window(348, 625);
    const QRect screen(0, 0, 640, 400), workArea(0, 30, 640, 370);
    const PanelPlacement p = PanelPlacement::compute(window, 14, {}, {600, 15}, screen, workArea);
    EXPECT_NEAR(p.scale, 370.0 / 597, 1e-9);
    const int margin = static_cast<int>(std::lround(14 * p.scale));
    const QRect card = p.window.adjusted(margin, margin, -margin, -margin);
    EXPECT_TRUE(workArea.contains(card));
    EXPECT_GE(card.height(), 368); // fills the height, less rounding
    EXPECT_EQ(card.top(), 30);
    EXPECT_EQ(card.right(), 639); // pushed in from the right edge
    EXPECT_NEAR(p.window.width(), 348 * p.scale, 1);

    // A panel that fits keeps its size, however small the screen's other dimension.
    EXPECT_EQ(PanelPlacement::compute(window, 14, {}, {600, 15}, QRect(0, 0, 1280, 800), workArea.adjusted(0, 0, 0, 430))
                  .scale,
              1);
}
