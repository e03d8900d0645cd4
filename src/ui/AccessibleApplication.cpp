#include "ui/AccessibleApplication.h"

#include "ui/AccessibleTrayIcon.h"
#include "ui/ScaledPanelWindow.h"

#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QWindow>

#include <algorithm>

namespace tolvo {

std::vector<QAccessibleInterface*> AccessibleApplication::windows() {
    std::vector<QAccessibleInterface*> list;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->type() == Qt::Desktop || !window->isVisible()) continue;
        QAccessibleInterface* root = window->accessibleRoot();
        if (!root || !root->object()) continue;
        if (auto* scaled = qobject_cast<ScaledPanelWindow*>(root->object()))
            root = QAccessible::queryAccessibleInterface(&scaled->panel());
        // The panel keeps its own native window while it is shown scaled.
        if (std::find(list.begin(), list.end(), root) == list.end()) list.push_back(root);
    }
    if (QSystemTrayIcon* icon = AccessibleTrayIcon::exposed(); icon && icon->isVisible())
        list.push_back(QAccessible::queryAccessibleInterface(icon));
    return list;
}

int AccessibleApplication::childCount() const { return static_cast<int>(windows().size()); }

QAccessibleInterface* AccessibleApplication::child(int index) const {
    const auto list = windows();
    return index >= 0 && index < static_cast<int>(list.size()) ? list[static_cast<std::size_t>(index)] : nullptr;
}

int AccessibleApplication::indexOfChild(const QAccessibleInterface* child) const {
    const auto list = windows();
    const auto found = std::find(list.begin(), list.end(), child);
    return found == list.end() ? -1 : static_cast<int>(found - list.begin());
}

} // namespace tolvo
