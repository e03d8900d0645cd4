#pragma once

#include <QColor>
#include <QWidget>

namespace tolvo {

// The status line's 6 x 6 dot in the status colour.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);

    void setColor(const QColor& color);
    const QColor& color() const { return color_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
};

} // namespace tolvo
