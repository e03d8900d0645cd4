#pragma once

#include <QAbstractButton>
#include <QColor>

namespace tolvo {

// A small on/off switch: a capsule track, tinted when on, with a white knob at the end it points
// to. It has no visible label (give it an accessible name). Click, or Space, Enter or Return when
// focused, flips it; the owner decides what the flip means and may set the shown state back.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(const QColor& tint, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    QColor tint_;
};

} // namespace tolvo
