#include "ui/OutputSlider.h"

#include "ui/FocusRing.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

namespace tolvo {

OutputSlider::OutputSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setRange(minimumHalfDecibels, maximumHalfDecibels);
    setSingleStep(1);
    setPageStep(4);
    setFocusPolicy(Qt::StrongFocus);
    // The groove keeps the ring's width free at both ends, and the widget its height above and
    // below the handle, so the ring is never cut off.
    setStyleSheet(QStringLiteral(
        "QSlider { background: transparent; min-height: 17px; }"
        "QSlider::groove:horizontal { height: 3px; margin: 0 3px; border-radius: 1px;"
        " background: rgba(255,255,255,51); }"
        "QSlider::sub-page:horizontal { height: 3px; margin-left: 3px; border-radius: 1px; background: #F6D818; }"
        "QSlider::handle:horizontal { width: 11px; height: 11px; margin: -4px 0; border-radius: 5px;"
        " background: white; }"));
    FocusRing::track(this);
}

QRect OutputSlider::handleRect() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
}

void OutputSlider::paintEvent(QPaintEvent* event) {
    QSlider::paintEvent(event);
    if (!FocusRing::shown(this)) return;
    QPainter p(this);
    constexpr double ring = FocusRing::width;
    const QRectF handle = QRectF(handleRect());
    FocusRing::paint(p, handle.adjusted(-ring, -ring, ring, ring), handle.height() / 2 + ring);
}

} // namespace tolvo
