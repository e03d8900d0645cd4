#include "ui/VerticalGainSlider.h"

#include "ui/FocusRing.h"
#include "ui/TOLVOTheme.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tolvo {

namespace {
constexpr double labelGap = 8;
// The strip is as wide as the largest knob, whichever knob is shown.
constexpr double stripWidth = 13;
constexpr double activeShadowBlur = 6;
// Room above the track so the active knob's glow is not cut off at +24 dB.
constexpr double topInset = activeShadowBlur;
// Page Up and Page Down move an eighth of the scale.
constexpr double pageStep = 6;
// The focus ring stands this far off the strip.
constexpr double ringGap = 1;
} // namespace

VerticalGainSlider::VerticalGainSlider(const QString& label, double trackHeight, double trackWidth, QWidget* parent)
    : QWidget(parent), label_(label), trackHeight_(trackHeight), trackWidth_(trackWidth) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(label_);
    FocusRing::track(this);
}

void VerticalGainSlider::setGain(double gain) {
    if (gain == gain_) return;
    gain_ = gain;
    QAccessibleValueChangeEvent event(this, gain_);
    QAccessible::updateAccessibility(&event);
    update();
}

void VerticalGainSlider::editGain(double gain) {
    emit activated();
    edit(std::clamp(gain, minGain, maxGain));
}

void VerticalGainSlider::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    update();
}

void VerticalGainSlider::setDimmed(bool dimmed) {
    if (dimmed == dimmed_) return;
    dimmed_ = dimmed;
    update();
}

double VerticalGainSlider::gainAt(double y, double trackHeight) {
    const double t = 1 - y / trackHeight;
    if (!(t > 0)) return minGain;
    // + 0.0 turns a rounded -0 into 0.
    return std::round(std::min(t, 1.0) * (maxGain - minGain) + minGain) + 0.0;
}

double VerticalGainSlider::fraction(double gain) { return (gain - minGain) / (maxGain - minGain); }

QRectF VerticalGainSlider::trackRect() const {
    return {(width() - stripWidth) / 2, topInset, stripWidth, trackHeight_};
}

QSize VerticalGainSlider::sizeHint() const {
    const QFontMetricsF m(TOLVOTheme::sliderLabel());
    // Room for the active knob's glow on both sides.
    const double w = std::max({stripWidth + 2 * activeShadowBlur, m.horizontalAdvance(label_)});
    return {static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(topInset + trackHeight_ + labelGap + m.height()))};
}

void VerticalGainSlider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!dimmed_) {
        paint(p);
        paintFocusRing(p);
        return;
    }
    // Dimmed is a group opacity: drawn into a layer at the target's pixel density, then composed
    // at 0.4, so the fill does not show through the knob as per-shape opacity would let it.
    const double scale = p.deviceTransform().m11();
    QImage layer((QSizeF(size()) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(scale);
    layer.fill(Qt::transparent);
    QPainter lp(&layer);
    paint(lp);
    lp.end();
    p.setOpacity(0.4);
    p.drawImage(QPointF(0, 0), layer);
    // Where the keyboard is shows at full strength, dimmed or not.
    p.setOpacity(1);
    paintFocusRing(p);
}

void VerticalGainSlider::paintFocusRing(QPainter& p) const {
    if (!FocusRing::shown(this)) return;
    constexpr double out = ringGap + FocusRing::width;
    FocusRing::paint(p, trackRect().adjusted(-out, -out, out, out), stripWidth / 2 + out);
}

void VerticalGainSlider::paint(QPainter& p) const {
    p.setRenderHint(QPainter::Antialiasing);

    const double cx = width() / 2.0;
    const double bottom = topInset + trackHeight_;
    const double frac = std::clamp(fraction(gain_), 0.0, 1.0);
    p.setPen(Qt::NoPen);

    const QRectF track(cx - trackWidth_ / 2, topInset, trackWidth_, trackHeight_);
    const double capsule = trackWidth_ / 2;
    p.setBrush(TOLVOTheme::white(0.1));
    p.drawRoundedRect(track, capsule, capsule);

    const double fillHeight = std::max(trackWidth_, trackHeight_ * frac);
    const QRectF fill(track.left(), bottom - fillHeight, trackWidth_, fillHeight);
    QLinearGradient gradient(fill.bottomLeft(), fill.topLeft());
    gradient.setColorAt(0, TOLVOTheme::violet());
    gradient.setColorAt(1, TOLVOTheme::magenta());
    p.setBrush(gradient);
    p.drawRoundedRect(fill, capsule, capsule);

    const double knob = knobSize();
    const double knobBottom = bottom - (trackHeight_ - 13) * frac;
    const QRectF knobRect(cx - knob / 2, knobBottom - knob, knob, knob);
    if (active_) {
        // The glow: magenta 0.8 fading out over the blur radius around the knob's edge.
        const double outer = knob / 2 + activeShadowBlur;
        QRadialGradient glow(knobRect.center(), outer);
        const QColor shadow = TOLVOTheme::withOpacity(TOLVOTheme::magenta(), 0.8);
        glow.setColorAt(0, shadow);
        glow.setColorAt(knob / 2 / outer, shadow);
        glow.setColorAt(1, TOLVOTheme::withOpacity(TOLVOTheme::magenta(), 0));
        p.setBrush(glow);
        p.drawEllipse(knobRect.center(), outer, outer);
    }
    p.setBrush(Qt::white);
    p.drawEllipse(knobRect);

    p.setFont(TOLVOTheme::sliderLabel());
    p.setPen(TOLVOTheme::white(active_ ? 0.9 : 0.5));
    p.drawText(QRectF(0, bottom + labelGap, width(), height() - bottom - labelGap),
               Qt::AlignHCenter | Qt::AlignTop, label_);
}

void VerticalGainSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    emit activated();
    dragging_ = trackRect().contains(event->position());
    if (dragging_) edit(gainAt(event->position().y() - topInset, trackHeight_));
}

void VerticalGainSlider::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    emit activated();
    if (dragging_) edit(gainAt(event->position().y() - topInset, trackHeight_));
}

void VerticalGainSlider::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

void VerticalGainSlider::keyPressEvent(QKeyEvent* event) {
    // Steps land on whole decibels, like a drag: from 5.5, up gives 6 and down gives 5.
    const double up = std::floor(gain_), down = std::ceil(gain_);
    double target = gain_;
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Right:
        target = up + 1;
        break;
    case Qt::Key_Down:
    case Qt::Key_Left:
        target = down - 1;
        break;
    case Qt::Key_PageUp:
        target = up + pageStep;
        break;
    case Qt::Key_PageDown:
        target = down - pageStep;
        break;
    case Qt::Key_Home:
        target = minGain;
        break;
    case Qt::Key_End:
        target = maxGain;
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    editGain(target);
}

void VerticalGainSlider::edit(double gain) {
    if (gain == gain_) return;
    setGain(gain);
    emit gainEdited(gain);
}

} // namespace tolvo
