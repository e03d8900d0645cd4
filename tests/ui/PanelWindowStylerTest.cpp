/*
 * Checks the look and the inspection trace that PanelWindowStyler gives a panel window. The line
 * builders are tested alone as plain functions; the fixture tests build a small widget tree,
 * install the styler on its window and read back the flags, the mask or the recorded trace.
 * TOLVO_INSPECT is set before install, since the first dump is made there, and the inspection test
 * flushes EQLog before it reads the lines.
 */
#include "ui/PanelWindowStyler.h"

#include "diagnostics/EQLog.h"
#include "ui/GlassBackground.h"

#include "ScratchDirectory.h"
#include "TraceRecorder.h"
#include "UiTest.h"

#include <QApplication>
#include <QWidget>


using namespace tolvo;
using tolvo::test::UiTest;

TEST(PanelInspectLines, FollowTheTraceFormat) {
    // Colours print alpha first, so an opaque (0, 11, 26) becomes #ff000b1a.
    EXPECT_EQ(PanelWindowStyler::windowLine("EQPanelView", true, QColor(0, 11, 26)),
              "window EQPanelView opaque=true bg=#ff000b1a");
    EXPECT_EQ(PanelWindowStyler::windowLine("QWidget", false, Qt::transparent), "window QWidget opaque=false bg=#00000000");
    EXPECT_EQ(PanelWindowStyler::viewLine(0, "EQPanelView", {320, 612}, 0, 12, QColor(0, 11, 26), 3),
              "EQPanelView frame=320x612 border=0.0 corner=12.0 bg=#ff000b1a sublayers=3");
    // Depth sets the indent at two spaces a level, so depth 2 gives four; a missing colour prints
    // as none and a negative border keeps its sign.
    EXPECT_EQ(PanelWindowStyler::viewLine(2, "GlassBackground", {296, 0}, -1, 0.5, std::nullopt, 0),
              "    GlassBackground frame=296x0 border=-1.0 corner=0.5 bg=none sublayers=0");
}

class PanelWindowStylerTest : public UiTest {
protected:
    void SetUp() override { scratch.exportAs("TMPDIR"); }

    std::vector<std::string> lines() const { return traced.lines(); }

    // window > glass, content > row > label > deeper (depth 4, below the dump's limit)
    struct Panel {
        QWidget window;
        // The Qt parents own these widgets, so they are deleted along with window. glass is made
        // before content, which fixes the order of their trace lines.
        GlassBackground* glass = new GlassBackground(&window);
        QWidget* content = new QWidget(&window);
        QWidget* row = new QWidget(content);
        QWidget* label = new QWidget(row);
        QWidget* deeper = new QWidget(label);
        Panel() { window.resize(320, 400); }
    };

    test::ScratchDirectory scratch{"ui-styler"};
    test::TraceRecorder traced;
};

TEST_F(PanelWindowStylerTest, WithoutACompositorThePanelIsOpaqueAndMaskedToItsRoundedShape) {
    EXPECT_FALSE(PanelWindowStyler::compositorActive()); // offscreen has none
    Panel panel;
    const auto* styler = PanelWindowStyler::install(&panel.window);
    EXPECT_FALSE(styler->composited());
    EXPECT_FALSE(panel.window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(panel.window.windowFlags().testFlag(Qt::FramelessWindowHint));
    const QRegion mask = panel.window.mask();
    EXPECT_TRUE(mask.contains(QPoint(160, 200)));
    // With a corner of 12 the curve meets the top edge at x = 12, so this point lies just inside
    // it.
    EXPECT_TRUE(mask.contains(QPoint(12, 1)));
    EXPECT_FALSE(mask.contains(QPoint(0, 0)));     // the corners are cut
    EXPECT_FALSE(mask.contains(QPoint(319, 399)));

    panel.window.show();
    panel.window.resize(320, 500); // the mask follows the size
    QApplication::processEvents();
    // The window was 400 high before, so this point is inside only if the resize rebuilt the mask.
    EXPECT_TRUE(panel.window.mask().contains(QPoint(160, 480)));
    EXPECT_FALSE(panel.window.mask().contains(QPoint(319, 499)));
    EXPECT_EQ(panel.glass->objectName(), QStringLiteral("tolvo-glass"));
    EXPECT_TRUE(lines().empty()); // inspection is off
}

TEST_F(PanelWindowStylerTest, InspectionTracesTheWindowAsMadeThenFourLevelsOfWidgets) {
    for (const char* value : {"0", "true", " 1", ""}) {
        setenv("TOLVO_INSPECT", value, 1);
        Panel panel;
        PanelWindowStyler::install(&panel.window);
        EQLog::flush();
        EXPECT_TRUE(lines().empty()) << "TOLVO_INSPECT=" << value;
    }

    setenv("TOLVO_INSPECT", "1", 1);
    Panel panel;
    PanelWindowStyler::install(&panel.window);
    EQLog::flush();
    // label, at depth 3, still counts deeper as a sublayer although deeper gets no line of its
    // own. The children are never resized and keep Qt's default 100x30.
    const std::vector<std::string> expected{
        "window QWidget opaque=true bg=" + QApplication::palette().color(QPalette::Window).name(QColor::HexArgb).toStdString(),
        "QWidget frame=320x400 border=0.0 corner=12.0 bg=none sublayers=2",
        "  GlassBackground frame=100x30 border=0.0 corner=0.0 bg=none sublayers=0",
        "  QWidget frame=100x30 border=0.0 corner=0.0 bg=none sublayers=1",
        "    QWidget frame=100x30 border=0.0 corner=0.0 bg=none sublayers=1",
        "      QWidget frame=100x30 border=0.0 corner=0.0 bg=none sublayers=1",
    };
    EXPECT_EQ(lines(), expected);

    // A later pass (each show) sees the styled window.
    panel.window.show();
    QApplication::processEvents();
    EQLog::flush();
    const auto all = lines();
    // Guards the index below: install wrote six lines, so all[6] is the first line of the later
    // pass.
    ASSERT_GT(all.size(), expected.size());
    EXPECT_EQ(all[expected.size()].rfind("window QWidget opaque=true bg=#ff000b1a", 0), 0u) << all[expected.size()];
}
