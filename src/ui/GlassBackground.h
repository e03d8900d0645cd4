#pragma once

#include <QWidget>

namespace tolvo {

// The panel's own glass: a dark translucent fill in the panel's rounded shape, for desktops
// without a blur behind windows. The panel lays it under its gradient, filling the card.
class GlassBackground : public QWidget {
    Q_OBJECT
public:
    // Marks the program's own glass among the window's widgets (object name).
    static constexpr const char* identifier = "tolvo-glass";

    explicit GlassBackground(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

} // namespace tolvo
