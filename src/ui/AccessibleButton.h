#pragma once

#include "ui/AccessiblePanelWidget.h"

class QAbstractButton;

namespace tolvo {

// A button or switch of the panel. Its action (press, or toggle for a switch) is a click, so it
// does what a click does, and a switch whose flip does not take shows the state that holds.
class AccessibleButton : public AccessiblePanelWidget {
public:
    explicit AccessibleButton(QAbstractButton* button);

    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;

    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    QStringList keyBindingsForAction(const QString& actionName) const override;

private:
    QAbstractButton* button() const;
    // Press, or Toggle for a switch.
    const QString& clickAction() const;
};

} // namespace tolvo
