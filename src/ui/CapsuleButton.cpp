#include "ui/CapsuleButton.h"

#include "ui/TOLVOTheme.h"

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
    if (hasFocus()) {
        p.setPen(QPen(TOLVOTheme::white(0.6), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r, radius, radius);
    }
    p.setPen(look_.text);
    p.setFont(font());
    const double tracking = font().letterSpacingType() == QFont::AbsoluteSpacing ? font().letterSpacing() : 0;
    p.drawText(QRectF(rect()).adjusted(tracking, 0, 0, 0), Qt::AlignCenter, text());
}

} // namespace tolvo
