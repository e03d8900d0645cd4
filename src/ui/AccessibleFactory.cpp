#include "ui/AccessibleFactory.h"

#include "ui/AccessibleApplication.h"
#include "ui/AccessibleButton.h"
#include "ui/AccessibleGainSlider.h"
#include "ui/AccessibleOutputSlider.h"
#include "ui/AccessiblePanel.h"
#include "ui/AccessibleTrayIcon.h"
#include "ui/OutputSlider.h"
#include "ui/VerticalGainSlider.h"

#include <QAbstractButton>
#include <QApplication>
#include <QSystemTrayIcon>

namespace tolvo {

QAccessibleInterface* AccessibleFactory::interfaceFor(const QString& className, QObject* object) {
    // Qt asks once per class of the object, most derived first: answer the first time only.
    if (!object || className != QLatin1String(object->metaObject()->className())) return nullptr;
    if (object == qApp) return new AccessibleApplication;
    if (auto* icon = qobject_cast<QSystemTrayIcon*>(object)) return new AccessibleTrayIcon(icon);
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    QWidget* panel = AccessiblePanelWidget::panelOf(widget);
    if (!panel || !AccessiblePanelWidget::isOurs(widget)) return nullptr;
    if (widget == panel) return new AccessiblePanel(widget);
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return new AccessibleButton(button);
    if (auto* slider = qobject_cast<VerticalGainSlider*>(widget)) return new AccessibleGainSlider(slider);
    if (auto* slider = qobject_cast<OutputSlider*>(widget)) return new AccessibleOutputSlider(slider);
    return new AccessiblePanelWidget(widget, AccessiblePanelWidget::roleOf(widget));
}

void AccessibleFactory::install() {
    static const bool installed = [] {
        QAccessible::installFactory(&AccessibleFactory::interfaceFor);
        return true;
    }();
    (void)installed;
}

} // namespace tolvo
