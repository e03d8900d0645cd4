#include "ui/AccessiblePanelWidget.h"

#include "ui/CurveView.h"
#include "ui/DotMatrixText.h"
#include "ui/EQPanelView.h"
#include "ui/GlassBackground.h"
#include "ui/PanelSurface.h"
#include "ui/SpectrumView.h"
#include "ui/StatusDot.h"
#include "ui/TOLVOLogo.h"
#include "ui/TabularText.h"

#include <QAbstractButton>
#include <QLabel>

#include <algorithm>

namespace tolvo {

AccessiblePanelWidget::AccessiblePanelWidget(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

QWidget* AccessiblePanelWidget::panelOf(const QWidget* widget) {
    for (auto* w = const_cast<QWidget*>(widget); w; w = w->parentWidget())
        if (qobject_cast<EQPanelView*>(w)) return w;
    return nullptr;
}

bool AccessiblePanelWidget::isDecoration(const QWidget* widget) {
    // The window's name says TOLVO, and the pictures say what the sliders say.
    return qobject_cast<const GlassBackground*>(widget) || qobject_cast<const PanelSurface*>(widget) ||
           qobject_cast<const StatusDot*>(widget) || qobject_cast<const TOLVOLogo*>(widget) ||
           qobject_cast<const SpectrumView*>(widget) || qobject_cast<const CurveView*>(widget);
}

bool AccessiblePanelWidget::isText(const QWidget* widget) {
    return qobject_cast<const QLabel*>(widget) || qobject_cast<const TabularText*>(widget) ||
           qobject_cast<const DotMatrixText*>(widget);
}

QString AccessiblePanelWidget::nameOfText(const QWidget* widget) {
    if (!widget->accessibleName().isEmpty()) return widget->accessibleName();
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (auto* text = qobject_cast<const TabularText*>(widget)) return text->text();
    if (auto* text = qobject_cast<const DotMatrixText*>(widget)) return text->text();
    return {};
}

bool AccessiblePanelWidget::isLookedThrough(const QWidget* widget) {
    // Rows, cards and groups of controls, whatever their class: what a reader needs is in them.
    return widget->accessibleName().isEmpty() && widget->focusPolicy() == Qt::NoFocus && !isText(widget) &&
           !qobject_cast<const QAbstractButton*>(widget);
}

bool AccessiblePanelWidget::isOurs(const QWidget* widget) {
    // Qt's own controls (lists, fields, menus) keep the interfaces Qt gives them.
    const QMetaObject* type = widget->metaObject();
    return type == &QWidget::staticMetaObject || type == &QLabel::staticMetaObject ||
           qobject_cast<const QAbstractButton*>(widget) ||
           QLatin1String(type->className()).startsWith(QLatin1String("tolvo::"));
}

QAccessible::Role AccessiblePanelWidget::roleOf(const QWidget* widget) {
    if (isDecoration(widget) || isLookedThrough(widget)) return QAccessible::NoRole;
    if (isText(widget)) return QAccessible::StaticText;
    if (widget->focusPolicy() == Qt::NoFocus) return QAccessible::Grouping;
    return QAccessible::Client;
}

void AccessiblePanelWidget::collect(const QWidget* widget, std::vector<QWidget*>& into) {
    for (QObject* object : widget->children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (!child || child->isWindow() || child->isHidden() || isDecoration(child)) continue;
        // A text with nothing in it has nothing to say.
        if (isText(child) && nameOfText(child).isEmpty()) continue;
        if (isLookedThrough(child))
            collect(child, into);
        else
            into.push_back(child);
    }
}

std::vector<QWidget*> AccessiblePanelWidget::childrenInTree(const QWidget* widget) {
    std::vector<QWidget*> children;
    collect(widget, children);
    return children;
}

QAccessibleInterface* AccessiblePanelWidget::parent() const {
    for (QWidget* w = widget()->parentWidget(); w; w = w->parentWidget())
        if (qobject_cast<EQPanelView*>(w) || !isLookedThrough(w)) return QAccessible::queryAccessibleInterface(w);
    return QAccessibleWidget::parent();
}

int AccessiblePanelWidget::childCount() const { return static_cast<int>(childrenInTree(widget()).size()); }

QAccessibleInterface* AccessiblePanelWidget::child(int index) const {
    const auto children = childrenInTree(widget());
    if (index < 0 || index >= static_cast<int>(children.size())) return nullptr;
    return QAccessible::queryAccessibleInterface(children[static_cast<std::size_t>(index)]);
}

int AccessiblePanelWidget::indexOfChild(const QAccessibleInterface* child) const {
    if (!child) return -1;
    const auto children = childrenInTree(widget());
    const auto found = std::find(children.begin(), children.end(), child->object());
    return found == children.end() ? -1 : static_cast<int>(found - children.begin());
}

QString AccessiblePanelWidget::text(QAccessible::Text t) const {
    if (t == QAccessible::Name && isText(widget())) return nameOfText(widget());
    return QAccessibleWidget::text(t);
}

} // namespace tolvo
