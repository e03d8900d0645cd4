#pragma once

#include <QString>
#include <QWidget>

class QPainter;

namespace tolvo {

// One band's gain control: a thin capsule track whose gradient fill rises with the gain, a white
// knob, and the band's name below. Pressing or dragging on the track strip (knob-wide, track-tall)
// sets the gain from the pointer's height in whole decibels, clamped to -24…+24; the arrow keys
// step it by 1 dB, Page Up and Page Down by 6 dB, Home and End go to -24 and +24 dB. The slider
// draws the gain it is given and reports edits; it holds no model.
class VerticalGainSlider : public QWidget {
    Q_OBJECT
public:
    static constexpr double minGain = -24;
    static constexpr double maxGain = 24;

    VerticalGainSlider(const QString& label, double trackHeight = 116, double trackWidth = 5,
                       QWidget* parent = nullptr);

    double gain() const { return gain_; }
    void setGain(double gain);
    // An edit from outside the pointer and keyboard (assistive technology): selects the band and
    // reports `gain`, clamped to the scale, as an edit of the user's.
    void editGain(double gain);
    bool isActive() const { return active_; }
    void setActive(bool active);
    bool isDimmed() const { return dimmed_; }
    void setDimmed(bool dimmed);

    // The whole-decibel gain for a pointer at `y` (0 at the top of the track, growing downward).
    static double gainAt(double y, double trackHeight);
    // The gain's fraction of the scale: 0 at -24 dB, 1 at +24 dB.
    static double fraction(double gain);

    // The pressable strip in widget coordinates.
    QRectF trackRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // The user moved the gain to a new value (only sent when it differs from the current one).
    void gainEdited(double gain);
    // The user touched the slider (press anywhere on it, each drag step, a key): select its band.
    void activated();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    void paint(QPainter& p) const;
    void paintFocusRing(QPainter& p) const;
    void edit(double gain);
    double knobSize() const { return active_ ? 13 : 10; }

    QString label_;
    double trackHeight_;
    double trackWidth_;
    double gain_ = 0;
    bool active_ = false;
    bool dimmed_ = false;
    bool dragging_ = false;
};

} // namespace tolvo
