#pragma once

#include <QWidget>

namespace tolvo {

// The panel's own glass: a dark translucent fill in the panel's rounded shape, for desktops
// without a blur behind windows. Children paint over their parent, so the panel makes it the
// bottom-most child filling the card and paints its gradient in a content widget stacked above.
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
