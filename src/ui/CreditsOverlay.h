#pragma once

#include <QWidget>

namespace tolvo {

class CreditsView;

// The credits shown over the panel: a dark backdrop over the whole panel with the credits card
// centred on it. A click on the backdrop outside the card, or the card's CLOSE, asks to dismiss.
class CreditsOverlay : public QWidget {
    Q_OBJECT
public:
    explicit CreditsOverlay(QWidget* parent = nullptr);

    CreditsView* card() const { return card_; }

signals:
    void dismissRequested();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void showEvent(QShowEvent*) override;

private:
    bool onBackdrop(QPointF position) const;

    CreditsView* card_;
    bool pressedOnBackdrop_ = false;
};

} // namespace tolvo
