#include "ui/CreditsOverlay.h"

#include "ui/CapsuleButton.h"
#include "ui/CreditsView.h"
#include "ui/PanelWindowStyler.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace tolvo {

CreditsOverlay::CreditsOverlay(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    card_ = new CreditsView({}, this);
    layout->addWidget(card_, 0, Qt::AlignCenter);
    connect(card_, &CreditsView::closeRequested, this, &CreditsOverlay::dismissRequested);
}

void CreditsOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 140)); // black 0.55
    // Inside the panel's rounded clip.
    const double r = PanelWindowStyler::cornerRadius;
    p.drawRoundedRect(QRectF(rect()), r, r);
}

bool CreditsOverlay::onBackdrop(QPointF position) const {
    return rect().contains(position.toPoint()) && !card_->geometry().contains(position.toPoint());
}

// A click is a press and a release both on the backdrop, so a drag that started on the card and
// ends outside it does not close the credits.
void CreditsOverlay::mousePressEvent(QMouseEvent* event) {
    pressedOnBackdrop_ = event->button() == Qt::LeftButton && onBackdrop(event->position());
}

void CreditsOverlay::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressedOnBackdrop_ && event->button() == Qt::LeftButton && onBackdrop(event->position());
    pressedOnBackdrop_ = false;
    if (click) emit dismissRequested();
}

void CreditsOverlay::showEvent(QShowEvent*) {
    // Keyboard users land on CLOSE rather than on the covered controls.
    card_->closeButton()->setFocus(Qt::OtherFocusReason);
}

} // namespace tolvo
