#include "ui/AccessiblePanel.h"

#include <QApplication>
#include <QWidget>

namespace tolvo {

AccessiblePanel::AccessiblePanel(QWidget* panel) : AccessiblePanelWidget(panel, QAccessible::Window) {}

QAccessibleInterface* AccessiblePanel::parent() const { return QAccessible::queryAccessibleInterface(qApp); }

QAccessible::State AccessiblePanel::state() const {
    QAccessible::State state = AccessiblePanelWidget::state();
    // Shown scaled down, the panel is a widget of the scaled window rather than a window itself.
    state.active = widget()->isVisible() && widget()->window()->isActiveWindow();
    return state;
}

} // namespace tolvo
