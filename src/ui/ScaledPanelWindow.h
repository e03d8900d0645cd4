#pragma once

#include <QWidget>

class QGraphicsProxyWidget;
class QGraphicsScene;
class QGraphicsView;

namespace tolvo {

// The panel's window on a work area too small for it: a frameless popup showing the panel scaled
// down in a graphics view, through which input reaches the panel's controls as usual. It takes
// the panel (a window without a parent) in; showing or hiding the window shows or hides the
// panel, so the panel's own show and hide handling (the spectrum feed) keeps working.
class ScaledPanelWindow : public QWidget {
    Q_OBJECT
public:
    // `inset` is the panel's shadow margin at scale 1; `composited` whether the desktop shows
    // translucent windows (without, the window is masked to the card's rounded shape); `popup`
    // whether it is a popup or, where the window system has no free-standing popups, a window.
    ScaledPanelWindow(QWidget& panel, int inset, bool composited, bool popup = true);
    ~ScaledPanelWindow() override;

    // The panel it shows.
    QWidget& panel() const { return panel_; }
    double scale() const { return scale_; }
    // Resizes the window to the panel's size times `scale`.
    void setScale(double scale);
    // The card, shadow margin excluded, in window coordinates.
    QRect cardRect() const;

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void announceActivation();

    QWidget& panel_;
    int inset_;
    bool composited_;
    double scale_ = 1;
    QGraphicsScene* scene_;
    QGraphicsView* view_;
    QGraphicsProxyWidget* proxy_;
};

} // namespace tolvo
