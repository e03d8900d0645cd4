#include "ui/TrayShell.h"

#include <gtest/gtest.h>

using namespace tolvo;

TEST(TrayShellPlacement, UnderTheIconCentredAndInsideTheWorkArea) {
    const QSize panel(348, 625); // 320 wide card in a shadow margin of 14
    const QRect screen(0, 0, 1280, 800);
    struct Case {
        const char* what;
        QRect icon;
        QPoint pointer;
        QRect workArea;
        QPoint topLeft;
    };
    const Case cases[] = {
        // Centred under an icon in the middle of a top bar; the card (not its shadow) meets it.
        {"top bar", {600, 0, 24, 28}, {}, screen, {612 - 174, 28 - 14}},
        // Near the right edge: pushed back inside the screen.
        {"top right", {1257, 1, 22, 26}, {}, screen, {1280 - 348, 27 - 14}},
        // A tray at the bottom opens the panel above the icon.
        {"bottom bar", {600, 772, 24, 28}, {}, screen, {612 - 174, 772 - 625 + 14}},
        // No icon geometry (a StatusNotifierItem host): the pointer stands for the icon.
        {"pointer", {}, {100, 5}, screen, {0, 0}},
        // A work area that excludes a 30-high top panel.
        {"work area", {}, {640, 10}, {0, 30, 1280, 770}, {640 - 174, 30}},
    };
    for (const auto& c : cases) {
        const QRect r = TrayShell::panelGeometry(panel, c.icon, c.pointer, c.workArea, 14);
        EXPECT_EQ(r.topLeft(), c.topLeft) << c.what;
        EXPECT_EQ(r.size(), panel) << c.what;
        EXPECT_TRUE(c.workArea.contains(r)) << c.what;
    }
}
