#pragma once

#include <QAccessibleObject>

class QSystemTrayIcon;

namespace tolvo {

// The tray icon as assistive technology sees it: a button of the application named as its tooltip
// ("TOLVO — on"), which opens the panel when pressed, as a click does, and shows its menu. The
// icon is drawn in the tray's window, not in one of ours, so it is listed here by itself.
class AccessibleTrayIcon : public QAccessibleObject, public QAccessibleActionInterface {
public:
    explicit AccessibleTrayIcon(QSystemTrayIcon* icon);

    // The icon the application lists, or none.
    static void expose(QSystemTrayIcon* icon);
    static QSystemTrayIcon* exposed();

    QAccessibleInterface* parent() const override;
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override;
    QRect rect() const override;
    void* interface_cast(QAccessible::InterfaceType t) override;

    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QSystemTrayIcon* icon() const;
};

} // namespace tolvo
