#include "ui/AccessibleTrayIcon.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

namespace tolvo {

namespace {
QPointer<QSystemTrayIcon>& shown() {
    static QPointer<QSystemTrayIcon> icon;
    return icon;
}
} // namespace

AccessibleTrayIcon::AccessibleTrayIcon(QSystemTrayIcon* icon) : QAccessibleObject(icon) {}

void AccessibleTrayIcon::expose(QSystemTrayIcon* icon) { shown() = icon; }

QSystemTrayIcon* AccessibleTrayIcon::exposed() { return shown().data(); }

QSystemTrayIcon* AccessibleTrayIcon::icon() const { return static_cast<QSystemTrayIcon*>(object()); }

QAccessibleInterface* AccessibleTrayIcon::parent() const { return QAccessible::queryAccessibleInterface(qApp); }

QString AccessibleTrayIcon::text(QAccessible::Text t) const {
    if (t == QAccessible::Name) return icon()->toolTip();
    return {};
}

QAccessible::State AccessibleTrayIcon::state() const {
    QAccessible::State state;
    state.invisible = !icon()->isVisible();
    state.hasPopup = icon()->contextMenu() != nullptr;
    return state;
}

QRect AccessibleTrayIcon::rect() const { return icon()->geometry(); }

void* AccessibleTrayIcon::interface_cast(QAccessible::InterfaceType t) {
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
}

QStringList AccessibleTrayIcon::actionNames() const {
    QStringList names{pressAction()};
    if (icon()->contextMenu()) names << showMenuAction();
    return names;
}

void AccessibleTrayIcon::doAction(const QString& actionName) {
    if (actionName == pressAction()) {
        // What the icon reports for a click on it.
        emit icon()->activated(QSystemTrayIcon::Trigger);
    } else if (actionName == showMenuAction()) {
        if (QMenu* menu = icon()->contextMenu()) {
            const QRect where = icon()->geometry();
            menu->popup(where.isValid() ? where.bottomLeft() : QCursor::pos());
        }
    }
}

} // namespace tolvo
