#include "ui/CapsuleButton.h"

#include "ui/FocusRing.h"

#include <QKeyEvent>

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace tolvo {

CapsuleButton::CapsuleButton(const QString& text, const QFont& font, QMargins padding, QWidget* parent)
    : QAbstractButton(parent), padding_(padding) {
    setText(text);
    setFont(font);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);
    FocusRing::track(this);
}

void CapsuleButton::setLook(const Look& look) {
    look_ = look;
    update();
}

QSize CapsuleButton::sizeHint() const {
    const QFontMetricsF m(font());
    // Letter spacing is added after the last letter too; take it off so the label stays centred.
    const double tracking = font().letterSpacingType() == QFont::AbsoluteSpacing ? font().letterSpacing() : 0;
    const double w = m.horizontalAdvance(text()) - tracking + padding_.left() + padding_.right();
    const double h = m.height() + padding_.top() + padding_.bottom();
    return {static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h))};
}

void CapsuleButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = r.height() / 2;
    if (look_.fill.isValid()) {
        p.setPen(Qt::NoPen);
        p.setBrush(look_.fill);
        p.drawRoundedRect(r, radius, radius);
    }
    if (look_.stroke.isValid()) {
        p.setPen(QPen(look_.stroke, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r, radius, radius);
    }
    // Inside the capsule's edge, where the padding leaves room and nothing clips it.
    if (FocusRing::shown(this)) FocusRing::paint(p, QRectF(rect()), rect().height() / 2.0);
    p.setPen(look_.text);
    p.setFont(font());
    const double tracking = font().letterSpacingType() == QFont::AbsoluteSpacing ? font().letterSpacing() : 0;
    p.drawText(QRectF(rect()).adjusted(tracking, 0, 0, 0), Qt::AlignCenter, text());
}

void CapsuleButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

} // namespace tolvo
