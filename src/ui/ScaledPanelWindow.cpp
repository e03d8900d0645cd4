#include "ui/ScaledPanelWindow.h"

#include "ui/PanelWindowStyler.h"

#include <QAccessible>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>

#include <cmath>

namespace tolvo {

ScaledPanelWindow::ScaledPanelWindow(QWidget& panel, int inset, bool composited, bool popup)
    : QWidget(nullptr, (popup ? Qt::Popup | Qt::NoDropShadowWindowHint : Qt::Window) | Qt::FramelessWindowHint),
      panel_(panel),
      inset_(inset), composited_(composited), scene_(new QGraphicsScene(this)), view_(new QGraphicsView(scene_, this)) {
    setWindowTitle(panel.windowTitle());
    if (composited_) setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    view_->setFrameShape(QFrame::NoFrame);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view_->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    view_->setStyleSheet(QStringLiteral("QGraphicsView { background: transparent; border: none; }"));
    view_->viewport()->setAutoFillBackground(false);
    view_->viewport()->installEventFilter(this);
    scene_->setBackgroundBrush(Qt::NoBrush);

    // An item of the scene, not a popup of its own.
    panel_.hide();
    panel_.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    proxy_ = scene_->addWidget(&panel_);
    panel_.hide();
}

ScaledPanelWindow::~ScaledPanelWindow() {
    // The panel belongs to its owner, not to the scene.
    proxy_->setWidget(nullptr);
}

void ScaledPanelWindow::setScale(double scale) {
    scale_ = scale;
    view_->setTransform(QTransform::fromScale(scale, scale));
    const QSize size = panel_.size();
    scene_->setSceneRect(QRectF(QPointF(0, 0), QSizeF(size)));
    resize(static_cast<int>(std::lround(size.width() * scale)), static_cast<int>(std::lround(size.height() * scale)));
}

QRect ScaledPanelWindow::cardRect() const {
    const int margin = static_cast<int>(std::lround(inset_ * scale_));
    return rect().adjusted(margin, margin, -margin, -margin);
}

void ScaledPanelWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    panel_.show();
    PanelWindowStyler::limitInput(this, cardRect());
    announceActivation();
}

void ScaledPanelWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    panel_.hide();
    announceActivation();
}

void ScaledPanelWindow::announceActivation() {
    // Screen readers know the panel as the window, not this frame around it: they hear of the
    // panel being activated, as they do of a panel that is its own window.
    QAccessible::State changed;
    changed.active = true;
    QAccessibleStateChangeEvent activation(&panel_, changed);
    QAccessible::updateAccessibility(&activation);
}

void ScaledPanelWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!composited_) {
        QPainterPath shape;
        const double radius = PanelWindowStyler::cornerRadius * scale_;
        shape.addRoundedRect(QRectF(rect()), radius, radius);
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
    PanelWindowStyler::limitInput(this, cardRect());
}

bool ScaledPanelWindow::eventFilter(QObject* watched, QEvent* event) {
    // A press in the shadow margin is a press outside the panel.
    if (watched == view_->viewport() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) &&
        !cardRect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
        close();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tolvo
