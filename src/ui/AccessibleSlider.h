#pragma once

#include "ui/AccessiblePanelWidget.h"

namespace tolvo {

// A gain control of the panel: a slider whose value is in decibels, read as "+7.0 dB", with the
// range and step of the gain it sets. Setting the value is an edit as a drag is one, snapped to
// the step and kept in the range; increase and decrease are the arrow keys.
class AccessibleSlider : public AccessiblePanelWidget, public QAccessibleValueInterface {
public:
    static constexpr double step = 0.5;

    // The text a value in decibels reads as.
    static QString decibelText(double decibels);

    QString text(QAccessible::Text t) const override;
    void* interface_cast(QAccessible::InterfaceType t) override;

    QVariant currentValue() const override;
    void setCurrentValue(const QVariant& value) override;
    QVariant maximumValue() const override;
    QVariant minimumValue() const override;
    QVariant minimumStepSize() const override;

    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    QStringList keyBindingsForAction(const QString& actionName) const override;

protected:
    AccessibleSlider(QWidget* slider, double minimum, double maximum);

    virtual double decibels() const = 0;
    // `decibels` is already on the step and in the range.
    virtual void edit(double decibels) = 0;

private:
    double minimum_;
    double maximum_;
};

} // namespace tolvo
