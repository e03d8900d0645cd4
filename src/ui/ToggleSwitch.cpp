#include "ui/ToggleSwitch.h"

#include "ui/FocusRing.h"
#include "ui/TOLVOTheme.h"

#include <QKeyEvent>

#include <QPainter>

namespace tolvo {

namespace {
// The desktop's smallest switch: a track of 26 x 15 with a knob inset by 1.5.
constexpr int trackWidth = 26;
constexpr int trackHeight = 15;
constexpr double knobInset = 1.5;
} // namespace

ToggleSwitch::ToggleSwitch(const QColor& tint, QWidget* parent) : QAbstractButton(parent), tint_(tint) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    FocusRing::track(this);
}

// Room around the track for the focus ring.
QSize ToggleSwitch::sizeHint() const {
    const int ring = static_cast<int>(FocusRing::width);
    return {trackWidth + 2 * ring, trackHeight + 2 * ring};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(0, 0, trackWidth, trackHeight).translated((width() - trackWidth) / 2.0,
                                                                          (height() - trackHeight) / 2.0);
    const double radius = track.height() / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? tint_ : TOLVOTheme::white(0.2));
    p.drawRoundedRect(track, radius, radius);
    if (FocusRing::shown(this)) {
        constexpr double ring = FocusRing::width;
        FocusRing::paint(p, track.adjusted(-ring, -ring, ring, ring), radius + ring);
    }
    const double knob = track.height() - 2 * knobInset;
    const double x = isChecked() ? track.right() - knobInset - knob : track.left() + knobInset;
    p.setBrush(isEnabled() ? QColor(Qt::white) : TOLVOTheme::white(0.5));
    p.drawEllipse(QRectF(x, track.top() + knobInset, knob, knob));
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

} // namespace tolvo
