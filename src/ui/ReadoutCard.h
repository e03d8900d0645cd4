#pragma once

#include "dsp/CorrectionProfile.h"
#include "dsp/EQBand.h"

#include <QWidget>

#include <optional>
#include <vector>

class QLabel;

namespace tolvo {

class CurveView;
class DotMatrixText;
class SpectrumView;

// The panel's readout: the selected band's name and frequency, its gain in dot-matrix digits, the
// live spectrum and the response sketch, on a softly lit rounded card. It shows what it is given.
class ReadoutCard : public QWidget {
    Q_OBJECT
public:
    explicit ReadoutCard(QWidget* parent = nullptr);

    void setBand(const QString& label, const QString& frequency, const QString& gain);
    // The digits are full white while the equalizer runs and dimmed while it is off.
    void setRunning(bool running);
    void setLevels(const std::vector<float>& levels);
    void setCurve(const std::vector<EQBand>& bands, int active);
    void setCorrection(const std::optional<CorrectionProfile>& correction);

    QLabel* bandLabel() const { return band_; }
    QLabel* frequencyLabel() const { return frequency_; }
    DotMatrixText* digits() const { return digits_; }
    SpectrumView* spectrum() const { return spectrum_; }
    CurveView* curve() const { return curve_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* band_;
    QLabel* frequency_;
    DotMatrixText* digits_;
    SpectrumView* spectrum_;
    CurveView* curve_;
};

} // namespace tolvo
