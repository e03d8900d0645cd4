#include "ui/CreditsView.h"

#include "ui/CapsuleButton.h"
#include "ui/TOLVOLogo.h"
#include "ui/TOLVOTheme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tolvo {

namespace {
constexpr int cardWidth = 260;
constexpr double cornerRadius = 16;

QLabel* secondaryText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(TOLVOTheme::frequency());
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, TOLVOTheme::white(0.55));
    label->setPalette(palette);
    return label;
}
} // namespace

CreditsView::CreditsView(const QString& shortVersion, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(cardWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    column->addWidget(new TOLVOLogo(this), 0, Qt::AlignLeft);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(secondaryText(versionText(shortVersion.isEmpty() ? QStringLiteral(TOLVO_VERSION_STRING)
                                                                      : shortVersion),
                                   this));
    texts->addWidget(secondaryText(QStringLiteral("Made by Marlek"), this));
    column->addLayout(texts);

    close_ = new CapsuleButton(QStringLiteral("CLOSE"), TOLVOTheme::tracked(TOLVOTheme::button(), 1.0), {0, 10, 0, 10},
                               this);
    close_->setLook({TOLVOTheme::ink(), TOLVOTheme::yellow(), {}});
    close_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(close_);
    connect(close_, &CapsuleButton::clicked, this, &CreditsView::closeRequested);
}

QString CreditsView::versionText(const QString& shortVersion) {
    return QStringLiteral("Version ") + (shortVersion.isEmpty() ? QStringLiteral("1.0") : shortVersion);
}

void CreditsView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half the stroke so the whole 1.5 outline stays inside the widget.
    const QRectF card = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    p.setPen(Qt::NoPen);
    p.setBrush(TOLVOTheme::panelGradient(card));
    p.drawRoundedRect(card, cornerRadius, cornerRadius);
    p.setPen(QPen(Qt::black, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(card, cornerRadius, cornerRadius);
}

} // namespace tolvo
