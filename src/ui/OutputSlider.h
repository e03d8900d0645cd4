#pragma once

#include <QSlider>

namespace tolvo {

// The output gain control: a small horizontal slider in half decibels from -6 to +6 dB, tinted
// yellow. The arrow keys move it 0.5 dB, as a drag does; Page Up and Page Down 2 dB; Home and End
// go to the ends. Keyboard focus shows as a ring around the handle.
class OutputSlider : public QSlider {
    Q_OBJECT
public:
    static constexpr int minimumHalfDecibels = -12;
    static constexpr int maximumHalfDecibels = 12;

    explicit OutputSlider(QWidget* parent = nullptr);

    // The handle in widget coordinates.
    QRect handleRect() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

} // namespace tolvo
