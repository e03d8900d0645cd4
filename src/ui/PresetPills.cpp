/*
 * Shows a centred row with one capsule button per preset and highlights the one that the current
 * bands match. A click only emits the preset and leaves the highlight alone; that moves when
 * setBands is called with the resulting bands.
 */
#include "ui/PresetPills.h"

#include "dsp/EQPresets.h"
#include "ui/CapsuleButton.h"
#include "ui/TOLVOTheme.h"

#include <QHBoxLayout>

namespace tolvo {

PresetPills::PresetPills(std::vector<EQPreset> presets, QWidget* parent)
    : QWidget(parent), presets_(std::move(presets)) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addStretch(1);
    static const QFont face = TOLVOTheme::tracked(TOLVOTheme::captionBold(), 0.6);
    for (std::size_t i = 0; i < presets_.size(); ++i) {
        auto* pill = new CapsuleButton(QString::fromStdString(presets_[i].name).toUpper(), face, {10, 5, 10, 5}, this);
        // The lambda looks the preset up by index when clicked, so presets_ must keep the order
        // the pills were made in.
        connect(pill, &CapsuleButton::clicked, this, [this, i] { emit applyRequested(presets_[i]); });
        row->addWidget(pill);
        pills_.push_back(pill);
    }
    row->addStretch(1);
    restyle();
}

void PresetPills::setBands(const std::vector<EQBand>& bands) {
    // Stays -1 when no preset matches, or when the match is not among this row's presets; no pill
    // has that index, so restyle then leaves them all plain.
    int index = -1;
    if (const auto match = EQPresets::matching(bands)) {
        for (std::size_t i = 0; i < presets_.size(); ++i) {
            if (presets_[i] == *match) {
                index = static_cast<int>(i);
                break;
            }
        }
    }
    if (index == highlighted_) return;
    highlighted_ = index;
    restyle();
}

void PresetPills::restyle() {
    for (std::size_t i = 0; i < pills_.size(); ++i) {
        const bool on = static_cast<int>(i) == highlighted_;
        pills_[i]->setLook(on ? CapsuleButton::Look{TOLVOTheme::ink(), TOLVOTheme::yellow(), {}}
                              : CapsuleButton::Look{TOLVOTheme::white(0.7), TOLVOTheme::white(0.08), {}});
        pills_[i]->setAccessibleDescription(on ? QStringLiteral("current preset") : QString());
    }
}

} // namespace tolvo
