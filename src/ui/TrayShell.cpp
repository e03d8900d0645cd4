#include "ui/TrayShell.h"

#include "control/EQController.h"
#include "diagnostics/EQLog.h"
#include "ui/EQPanelView.h"
#include "ui/PanelWindowStyler.h"
#include "ui/WaveformIcon.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#include <algorithm>

namespace tolvo {

TrayShell::TrayShell(EQController& controller, QObject* parent)
    : QObject(parent), controller_(controller), panel_(std::make_unique<EQPanelView>(controller)),
      icon_(std::make_unique<QSystemTrayIcon>()) {
    panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    // Before the first show: translucency is fixed when the native window is made.
    PanelWindowStyler::install(panel_.get());

    updateIcon();
    connect(&controller_, &EQController::isRunningChanged, this, &TrayShell::updateIcon);
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // There is no menu, so any press on the icon opens the panel. While the panel is open its
        // popup grab takes the click instead and closes it.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
            reason == QSystemTrayIcon::MiddleClick)
            openPanel();
    });
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        EQLog::trace("no system tray found — running without an icon until one appears");
    icon_->show();
}

TrayShell::~TrayShell() = default;

void TrayShell::updateIcon() {
    iconShowsRunning_ = controller_.isRunning();
    icon_->setIcon(WaveformIcon::icon(!iconShowsRunning_));
    icon_->setToolTip(iconShowsRunning_ ? QStringLiteral("TOLVO — on") : QStringLiteral("TOLVO — off"));
}

void TrayShell::openPanel() {
    if (panel_->isVisible()) return;
    panel_->adjustSize();
    const QPoint pointer = QCursor::pos();
    const QRect iconGeometry = icon_->geometry();
    const QPoint anchor = iconGeometry.isValid() && !iconGeometry.isEmpty() ? iconGeometry.center() : pointer;
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect workArea = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), panel_->size());
    const QRect where =
        panelGeometry(panel_->size(), iconGeometry, pointer, workArea, panel_->contentsMargins().top());
    panel_->move(where.topLeft());
    panel_->show();
    panel_->activateWindow();
}

QRect TrayShell::panelGeometry(QSize panel, QRect iconGeometry, QPoint pointer, QRect workArea, int inset) {
    const QRect anchor =
        iconGeometry.isValid() && !iconGeometry.isEmpty() ? iconGeometry : QRect(pointer, QSize(1, 1));
    int x = anchor.x() + anchor.width() / 2 - panel.width() / 2;
    const bool trayAtBottom = anchor.y() + anchor.height() / 2 > workArea.y() + workArea.height() / 2;
    int y = trayAtBottom ? anchor.top() - panel.height() + inset : anchor.bottom() + 1 - inset;
    // Keep the whole window inside the work area; a panel taller or wider than it keeps its top left.
    x = std::max(workArea.left(), std::min(x, workArea.right() + 1 - panel.width()));
    y = std::max(workArea.top(), std::min(y, workArea.bottom() + 1 - panel.height()));
    return {QPoint(x, y), panel};
}

} // namespace tolvo
