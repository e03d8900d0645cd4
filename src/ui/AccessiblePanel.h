#pragma once

#include "ui/AccessiblePanelWidget.h"

namespace tolvo {

// The panel as assistive technology sees it: a window named after its title, a child of the
// application whether it opens as a popup or as a window.
class AccessiblePanel : public AccessiblePanelWidget {
public:
    explicit AccessiblePanel(QWidget* panel);

    QAccessibleInterface* parent() const override;
    QAccessible::State state() const override;
};

} // namespace tolvo
