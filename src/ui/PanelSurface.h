#pragma once

#include <QWidget>

namespace tolvo {

// One painted layer of the panel card, filling it and letting clicks through: the gradient that
// lies over the glass, or the dark outline that lies over everything. Both keep to the card's
// rounded shape, so only the inner half of the outline shows, as if clipped by the card.
class PanelSurface : public QWidget {
    Q_OBJECT
public:
    enum class Kind { gradient, outline };

    explicit PanelSurface(Kind kind, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Kind kind_;
};

} // namespace tolvo
