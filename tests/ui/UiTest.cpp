/*
 * Starts the one QApplication the widget tests share, and renders widgets to images that are read
 * back by logical coordinates.
 */
#include "UiTest.h"

#include "ui/TOLVOTheme.h"

#include <QApplication>
#include <QWidget>

#include <cmath>

namespace tolvo::test {

void UiTest::SetUpTestSuite() {
    if (QApplication::instance()) return;
    // QApplication keeps references to argc and argv, so they must outlive this function.
    static int argc = 1;
    static char name[] = "tolvo_ui_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    TOLVOTheme::registerFonts();
}

QImage renderAt(QWidget& widget, double dpr) {
    const QSize size = widget.size();
    QImage image(static_cast<int>(std::ceil(size.width() * dpr)), static_cast<int>(std::ceil(size.height() * dpr)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

QColor pixelAt(const QImage& image, QPointF p) {
    const double dpr = image.devicePixelRatio();
    // At a ratio of 2, logical (87.5, 2) reads device pixel (175, 4).
    return image.pixelColor(static_cast<int>(std::floor(p.x() * dpr)), static_cast<int>(std::floor(p.y() * dpr)));
}

} // namespace tolvo::test
