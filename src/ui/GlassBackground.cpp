#include "ui/GlassBackground.h"

#include "ui/PanelWindowStyler.h"

#include <QPainter>

namespace tolvo {

GlassBackground::GlassBackground(QWidget* parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(identifier));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GlassBackground::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // A heads-up-display dark: near-black, three quarters opaque, so the desktop still shows
    // faintly through the gradient above it.
    p.setBrush(QColor(18, 18, 22, 190));
    const double r = PanelWindowStyler::cornerRadius;
    p.drawRoundedRect(QRectF(rect()), r, r);
}

} // namespace tolvo
