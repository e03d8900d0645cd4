#pragma once

#include "dsp/EQBand.h"
#include "dsp/EQPreset.h"

#include <QWidget>

#include <vector>

namespace tolvo {

class CapsuleButton;

// The row of preset buttons, one capsule per catalogue entry in catalogue order, centred. The
// pill of the preset that the current bands match is highlighted in yellow; clicking (or Space
// on the focused pill) asks for that preset to be applied.
class PresetPills : public QWidget {
    Q_OBJECT
public:
    explicit PresetPills(std::vector<EQPreset> presets, QWidget* parent = nullptr);

    // Recomputes the highlight from `bands`.
    void setBands(const std::vector<EQBand>& bands);

    // The highlighted pill's index, or -1.
    int highlighted() const { return highlighted_; }
    CapsuleButton* pill(int index) const { return pills_.at(static_cast<std::size_t>(index)); }

signals:
    void applyRequested(const tolvo::EQPreset& preset);

private:
    void restyle();

    std::vector<EQPreset> presets_;
    std::vector<CapsuleButton*> pills_;
    int highlighted_ = -1;
};

} // namespace tolvo
