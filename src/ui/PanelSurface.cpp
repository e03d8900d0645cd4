/*
 * Paints either the gradient fill or the black outline of the card, with the corner radius taken
 * from the window styler so that the layers and the window's shape line up.
 */
#include "ui/PanelSurface.h"

#include "ui/PanelWindowStyler.h"
#include "ui/TOLVOTheme.h"

#include <QPainter>
#include <QPainterPath>

namespace tolvo {

PanelSurface::PanelSurface(Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void PanelSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The size is read at each paint, so a resized layer needs no stored geometry brought up to
    // date.
    const QRectF card(rect());
    const double r = PanelWindowStyler::cornerRadius;
    QPainterPath shape;
    shape.addRoundedRect(card, r, r);
    if (kind_ == Kind::gradient) {
        p.fillPath(shape, TOLVOTheme::panelGradient(card));
        return;
    }
    // A 1.5 line centred on the outline, clipped to the card: 0.75 of it stays visible.
    p.setClipPath(shape);
    p.strokePath(shape, QPen(Qt::black, 1.5));
}

} // namespace tolvo
