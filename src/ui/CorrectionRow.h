#pragma once

#include "dsp/CorrectionProfile.h"

#include <QWidget>

#include <optional>

class QLabel;

namespace tolvo {

class CapsuleButton;
class ToggleSwitch;

// The panel's CORRECTION row, one line: the title, or the correction's name in its place, IMPORT…,
// REMOVE and the switch; below it, after an import, what it gave or why it was refused. It shows
// what it is given and tells what was pressed.
class CorrectionRow : public QWidget {
    Q_OBJECT
public:
    explicit CorrectionRow(QWidget* parent = nullptr);

    // None: the title, the switch off and disabled, no REMOVE.
    void setCorrection(const std::optional<CorrectionProfile>& correction);
    // The outcome of an import, until the next one; a refusal is shown as one.
    void showOutcome(const QString& text, bool refused);

    ToggleSwitch* toggle() const { return toggle_; }
    QLabel* nameLabel() const { return name_; }
    CapsuleButton* importButton() const { return import_; }
    CapsuleButton* removeButton() const { return remove_; }
    QLabel* outcomeLabel() const { return outcome_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

signals:
    void switched(bool on);
    void importRequested();
    void removeRequested();

private:
    void showName();

    QString fullName_; // shown cut short with an ellipsis when it does not fit
    ToggleSwitch* toggle_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* name_ = nullptr;
    CapsuleButton* import_ = nullptr;
    CapsuleButton* remove_ = nullptr;
    QLabel* outcome_ = nullptr;
};

} // namespace tolvo
