#include "ui/ReadoutCard.h"

#include "ui/CurveView.h"
#include "ui/DotMatrixText.h"
#include "ui/SpectrumView.h"
#include "ui/TOLVOTheme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tolvo {

namespace {
constexpr double cornerRadius = 22;

QLabel* text(const QFont& font, double opacity, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, TOLVOTheme::white(opacity));
    label->setPalette(palette);
    return label;
}
} // namespace

ReadoutCard::ReadoutCard(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    band_ = text(TOLVOTheme::band(), 0.85, this);
    frequency_ = text(TOLVOTheme::frequency(), 0.45, this);
    header->addWidget(band_, 0, Qt::AlignTop);
    header->addStretch(1);
    header->addWidget(frequency_, 0, Qt::AlignTop);
    column->addLayout(header);

    auto* digitsFrame = new QHBoxLayout;
    digitsFrame->setContentsMargins(0, 4, 0, 4);
    digits_ = new DotMatrixText({}, 3, 3.5, 1.6, Qt::white, this);
    digitsFrame->addWidget(digits_, 0, Qt::AlignHCenter);
    column->addLayout(digitsFrame);

    spectrum_ = new SpectrumView(7, 3, 2, this);
    spectrum_->setFixedHeight(34);
    column->addWidget(spectrum_);

    curve_ = new CurveView(this);
    curve_->setFixedHeight(30);
    column->addWidget(curve_);
}

void ReadoutCard::setBand(const QString& label, const QString& frequency, const QString& gain) {
    band_->setText(label);
    frequency_->setText(frequency);
    digits_->setText(gain);
    digits_->setAccessibleName(label + QStringLiteral(" gain"));
    digits_->setAccessibleDescription(gain + QStringLiteral(" dB"));
}

void ReadoutCard::setRunning(bool running) { digits_->setColor(running ? QColor(Qt::white) : TOLVOTheme::white(0.35)); }

void ReadoutCard::setLevels(const std::vector<float>& levels) { spectrum_->setLevels(levels); }

void ReadoutCard::setCurve(const std::vector<EQBand>& bands, int active) {
    curve_->setBands(bands);
    curve_->setActive(active);
}

void ReadoutCard::setCorrection(const std::optional<CorrectionProfile>& correction) { curve_->setCorrection(correction); }

void ReadoutCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF card(rect());
    p.setBrush(TOLVOTheme::cardGradient(card));
    p.drawRoundedRect(card, cornerRadius, cornerRadius);
}

} // namespace tolvo
