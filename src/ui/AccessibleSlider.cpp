#include "ui/AccessibleSlider.h"

#include "ui/EQPanelView.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include <algorithm>
#include <cmath>

namespace tolvo {

AccessibleSlider::AccessibleSlider(QWidget* slider, double minimum, double maximum)
    : AccessiblePanelWidget(slider, QAccessible::Slider), minimum_(minimum), maximum_(maximum) {}

QString AccessibleSlider::decibelText(double decibels) {
    return EQPanelView::outputGainText(decibels) + QStringLiteral(" dB");
}

QString AccessibleSlider::text(QAccessible::Text t) const {
    if (t == QAccessible::Value) return decibelText(decibels());
    // Readers that show no value text read the description.
    if (t == QAccessible::Description && widget()->accessibleDescription().isEmpty())
        return decibelText(decibels());
    return AccessiblePanelWidget::text(t);
}

void* AccessibleSlider::interface_cast(QAccessible::InterfaceType t) {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return AccessiblePanelWidget::interface_cast(t);
}

QVariant AccessibleSlider::currentValue() const { return decibels(); }

void AccessibleSlider::setCurrentValue(const QVariant& value) {
    bool ok = false;
    const double wanted = value.toDouble(&ok);
    if (!ok || !std::isfinite(wanted) || !widget()->isEnabled()) return;
    // + 0.0 turns a rounded -0 into 0.
    edit(std::clamp(std::round(wanted / step) * step, minimum_, maximum_) + 0.0);
}

QVariant AccessibleSlider::maximumValue() const { return maximum_; }
QVariant AccessibleSlider::minimumValue() const { return minimum_; }
QVariant AccessibleSlider::minimumStepSize() const { return step; }

QStringList AccessibleSlider::actionNames() const {
    return QStringList{increaseAction(), decreaseAction()} << AccessiblePanelWidget::actionNames();
}

void AccessibleSlider::doAction(const QString& actionName) {
    const bool up = actionName == increaseAction();
    if (!up && actionName != decreaseAction()) {
        AccessiblePanelWidget::doAction(actionName);
        return;
    }
    // The same step as the arrow keys.
    QKeyEvent press(QEvent::KeyPress, up ? Qt::Key_Up : Qt::Key_Down, Qt::NoModifier);
    QCoreApplication::sendEvent(widget(), &press);
}

QStringList AccessibleSlider::keyBindingsForAction(const QString& actionName) const {
    if (actionName == increaseAction()) return {QStringLiteral("Up")};
    if (actionName == decreaseAction()) return {QStringLiteral("Down")};
    return AccessiblePanelWidget::keyBindingsForAction(actionName);
}

} // namespace tolvo
