#pragma once

#include <QAccessibleApplication>

#include <vector>

namespace tolvo {

// The application as assistive technology sees it. Its children are its shown windows, popups
// included (the panel opens as a popup where it can be placed, and a screen reader must find it
// there), and the tray icon. A panel shown scaled down is listed in place of the window that
// scales it.
class AccessibleApplication : public QAccessibleApplication {
public:
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;

private:
    static std::vector<QAccessibleInterface*> windows();
};

} // namespace tolvo
