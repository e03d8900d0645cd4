#include "ui/CorrectionRow.h"

#include "ui/CapsuleButton.h"
#include "ui/TOLVOTheme.h"
#include "ui/ToggleSwitch.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace tolvo {

namespace {

CapsuleButton* smallButton(const QString& text, QWidget* parent) {
    auto* button = new CapsuleButton(text, TOLVOTheme::tracked(TOLVOTheme::captionBold(), 0.6), {7, 4, 7, 4}, parent);
    button->setLook({TOLVOTheme::white(0.75), {}, TOLVOTheme::white(0.25)});
    return button;
}

} // namespace

CorrectionRow::CorrectionRow(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);

    // One line, as the panel has little height to spare: the title while there is no correction,
    // its name in the title's place while there is one.
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    title_ = TOLVOTheme::textLabel(QStringLiteral("CORRECTION"), TOLVOTheme::tracked(TOLVOTheme::captionBold(), 0.8),
                                   TOLVOTheme::white(0.45), this);
    line->addWidget(title_, 0, Qt::AlignVCenter);
    name_ = TOLVOTheme::textLabel({}, TOLVOTheme::caption(), TOLVOTheme::white(0.75), this);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // a long name is cut, not the row widened
    line->addWidget(name_, 1, Qt::AlignVCenter);
    import_ = smallButton(QStringLiteral("IMPORT\u2026"), this);
    import_->setAccessibleDescription(QStringLiteral("Import a headphone correction profile (ParametricEQ.txt)"));
    remove_ = smallButton(QStringLiteral("REMOVE"), this);
    remove_->setAccessibleDescription(QStringLiteral("Remove the headphone correction"));
    line->addWidget(import_, 0, Qt::AlignVCenter);
    line->addWidget(remove_, 0, Qt::AlignVCenter);
    toggle_ = new ToggleSwitch(TOLVOTheme::yellow(), this);
    toggle_->setAccessibleName(QStringLiteral("Headphone correction"));
    line->addWidget(toggle_, 0, Qt::AlignVCenter);
    stack->addLayout(line);

    outcome_ = TOLVOTheme::textLabel({}, TOLVOTheme::caption(), TOLVOTheme::white(0.55), this);
    outcome_->setWordWrap(true);
    outcome_->hide();
    stack->addWidget(outcome_);

    connect(toggle_, &ToggleSwitch::clicked, this, &CorrectionRow::switched);
    connect(import_, &CapsuleButton::clicked, this, &CorrectionRow::importRequested);
    connect(remove_, &CapsuleButton::clicked, this, &CorrectionRow::removeRequested);
    setCorrection(std::nullopt);
}

void CorrectionRow::setCorrection(const std::optional<CorrectionProfile>& correction) {
    fullName_ = correction ? QString::fromStdString(correction->name) : QString();
    title_->setVisible(!correction);
    name_->setToolTip(fullName_);
    showName();
    toggle_->setChecked(correction && correction->enabled);
    toggle_->setEnabled(correction.has_value());
    remove_->setVisible(correction.has_value());
}

void CorrectionRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    showName();
}

void CorrectionRow::showName() {
    const int room = name_->width() > 0 ? name_->width() : width();
    name_->setText(name_->fontMetrics().elidedText(fullName_, Qt::ElideRight, room));
}

void CorrectionRow::showOutcome(const QString& text, bool refused) {
    QPalette palette = outcome_->palette();
    palette.setColor(QPalette::WindowText, refused ? TOLVOTheme::alert() : TOLVOTheme::white(0.55));
    outcome_->setPalette(palette);
    outcome_->setText(text);
    outcome_->setVisible(!text.isEmpty());
}

} // namespace tolvo
