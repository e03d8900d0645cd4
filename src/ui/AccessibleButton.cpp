#include "ui/AccessibleButton.h"

#include <QAbstractButton>

namespace tolvo {

AccessibleButton::AccessibleButton(QAbstractButton* button) : AccessiblePanelWidget(button) {}

QAbstractButton* AccessibleButton::button() const { return static_cast<QAbstractButton*>(widget()); }

const QString& AccessibleButton::clickAction() const {
    return button()->isCheckable() ? toggleAction() : pressAction();
}

QAccessible::Role AccessibleButton::role() const {
    return button()->isCheckable() ? QAccessible::CheckBox : QAccessible::Button;
}

QAccessible::State AccessibleButton::state() const {
    QAccessible::State state = AccessiblePanelWidget::state();
    state.checkable = button()->isCheckable();
    state.checked = button()->isChecked();
    state.pressed = button()->isDown();
    return state;
}

QString AccessibleButton::text(QAccessible::Text t) const {
    if (t == QAccessible::Name && button()->accessibleName().isEmpty()) return button()->text();
    return AccessiblePanelWidget::text(t);
}

QStringList AccessibleButton::actionNames() const {
    QStringList names;
    if (button()->isEnabled()) names << clickAction();
    return names << AccessiblePanelWidget::actionNames();
}

void AccessibleButton::doAction(const QString& actionName) {
    // Either name works: a reader may press a switch or toggle a button.
    if (actionName == pressAction() || actionName == toggleAction()) {
        if (button()->isEnabled()) button()->click();
        return;
    }
    AccessiblePanelWidget::doAction(actionName);
}

QStringList AccessibleButton::keyBindingsForAction(const QString& actionName) const {
    if (actionName == clickAction()) return {QStringLiteral("Space")};
    return AccessiblePanelWidget::keyBindingsForAction(actionName);
}

} // namespace tolvo
