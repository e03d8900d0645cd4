#pragma once

#include "dsp/CorrectionProfile.h"
#include "dsp/EQBand.h"

#include <QWidget>

#include <optional>
#include <vector>

namespace tolvo {

// The readout's response sketch: a faint zero line and a yellow dotted line joining the band
// gains (straight segments between column centres, not the filters' real response), with a
// white dot on the active band. With a correction the dots show the whole chain, the sketch plus
// the correction's response (frequencies spaced as the band centres are), and a fainter line the
// correction alone. It fills whatever frame it is given.
class CurveView : public QWidget {
    Q_OBJECT
public:
    explicit CurveView(QWidget* parent = nullptr);

    // Only the gains and frequencies of `bands` are used.
    void setBands(const std::vector<EQBand>& bands);
    // None, or one switched off, draws the bands alone.
    void setCorrection(const std::optional<CorrectionProfile>& correction);
    // The correction's response at the dot `x` pixels from the left, in dB (0 without one).
    double correctionAt(double x) const;
    void setActive(int active);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<double> gains_;
    std::vector<double> frequencies_;
    std::optional<CorrectionProfile> correction_; // switched on
    int active_ = 0;
};

} // namespace tolvo
