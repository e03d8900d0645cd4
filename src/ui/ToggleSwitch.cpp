#include "ui/ToggleSwitch.h"

#include "ui/TOLVOTheme.h"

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
}

QSize ToggleSwitch::sizeHint() const { return {trackWidth, trackHeight}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(0, 0, trackWidth, trackHeight).translated((width() - trackWidth) / 2.0,
                                                                          (height() - trackHeight) / 2.0);
    const double radius = track.height() / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? tint_ : TOLVOTheme::white(0.2));
    p.drawRoundedRect(track, radius, radius);
    if (hasFocus()) {
        p.setPen(QPen(TOLVOTheme::white(0.6), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), radius + 1.5, radius + 1.5);
        p.setPen(Qt::NoPen);
    }
    const double knob = track.height() - 2 * knobInset;
    const double x = isChecked() ? track.right() - knobInset - knob : track.left() + knobInset;
    p.setBrush(isEnabled() ? QColor(Qt::white) : TOLVOTheme::white(0.5));
    p.drawEllipse(QRectF(x, track.top() + knobInset, knob, knob));
}

} // namespace tolvo
