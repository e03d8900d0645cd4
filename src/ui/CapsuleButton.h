#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QMargins>

namespace tolvo {

// A plain button drawn as its label on a capsule: no chrome of the style's own. The capsule is
// filled, stroked, both or neither. Space, Enter and Return press it; keyboard focus shows as a
// ring inside the capsule's edge, so the padding must leave FocusRing::width free around the text.
class CapsuleButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QColor text;
        QColor fill;   // invalid: no fill
        QColor stroke; // invalid: no stroke (drawn 1 wide)
    };

    CapsuleButton(const QString& text, const QFont& font, QMargins padding, QWidget* parent = nullptr);

    void setLook(const Look& look);
    const Look& look() const { return look_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    QMargins padding_;
    Look look_;
};

} // namespace tolvo
