#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>

#include <gtest/gtest.h>

class QWidget;

namespace tolvo::test {

// Every UI test needs one QApplication (offscreen in ctest) with the embedded fonts registered.
class UiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
};

// `widget` rendered into a transparent image at a device pixel ratio of `dpr`.
QImage renderAt(QWidget& widget, double dpr = 2);
// The pixel under logical point `p` of an image rendered by renderAt.
QColor pixelAt(const QImage& image, QPointF p);

} // namespace tolvo::test
