#pragma once

#include "dsp/EQBand.h"

#include <QWidget>

#include <vector>

namespace tolvo {

// The readout's response sketch: a faint zero line and a yellow dotted line joining the band
// gains (straight segments between column centres, not the filters' real response), with a
// white dot on the active band. It fills whatever frame it is given.
class CurveView : public QWidget {
    Q_OBJECT
public:
    explicit CurveView(QWidget* parent = nullptr);

    // Only the gains of `bands` are used.
    void setBands(const std::vector<EQBand>& bands);
    void setActive(int active);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<double> gains_;
    int active_ = 0;
};

} // namespace tolvo
