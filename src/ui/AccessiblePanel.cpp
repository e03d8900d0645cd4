#include "ui/AccessiblePanel.h"

#include <QApplication>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QWidget>

namespace tolvo {

AccessiblePanel::AccessiblePanel(QWidget* panel) : AccessiblePanelWidget(panel, QAccessible::Window) {}

QAccessibleInterface* AccessiblePanel::parent() const { return QAccessible::queryAccessibleInterface(qApp); }

QAccessible::State AccessiblePanel::state() const {
    QAccessible::State state = AccessiblePanelWidget::state();
    // Shown scaled down, the panel is active with the window that scales it.
    const QWidget* window = widget();
    if (const QGraphicsProxyWidget* proxy = widget()->graphicsProxyWidget();
        proxy && proxy->scene() && !proxy->scene()->views().isEmpty())
        window = proxy->scene()->views().constFirst()->window();
    state.active = widget()->isVisible() && window->isActiveWindow();
    return state;
}

} // namespace tolvo
