#include "ui/TrayShell.h"

#include "control/EQController.h"
#include "diagnostics/EQLog.h"
#include "ui/AccessibleTrayIcon.h"
#include "ui/EQPanelView.h"
#include "ui/PanelPlacement.h"
#include "ui/PanelWindowStyler.h"
#include "ui/ScaledPanelWindow.h"
#include "ui/TrayMenu.h"
#include "ui/WaveformIcon.h"

#include <QAccessible>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

namespace tolvo {

TrayShell::TrayShell(EQController& controller, QObject* parent)
    : QObject(parent), controller_(controller), panel_(std::make_unique<EQPanelView>(controller)),
      menu_(std::make_unique<TrayMenu>(controller)), icon_(std::make_unique<QSystemTrayIcon>()) {
    // Wayland lets no client place a window, nor open a popup without a parent window: there the
    // panel is a window of its own, which the icon opens and closes.
    panel_->setWindowFlags(positionable() ? Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint
                                          : Qt::Window | Qt::FramelessWindowHint);
    // Before the first show: translucency is fixed when the native window is made.
    PanelWindowStyler::install(panel_.get());

    updateIcon();
    connect(&controller_, &EQController::isRunningChanged, this, &TrayShell::updateIcon);
    icon_->setContextMenu(menu_.get());
    connect(menu_.get(), &TrayMenu::openPanelRequested, this, &TrayShell::openPanel);
    connect(panel_.get(), &EQPanelView::launchAtLoginChanged, menu_.get(), &TrayMenu::refresh);
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A secondary click shows the menu (the toolkit or the host does that). While the panel
        // is open as a popup its grab takes the click instead and closes it; a panel that is a
        // window of its own is closed here.
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::MiddleClick) return;
        if (panelOpen())
            panelWindow().close();
        else
            openPanel();
    });
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        EQLog::trace("no system tray found — running without an icon until one appears");
    icon_->show();
    AccessibleTrayIcon::expose(icon_.get());
}

TrayShell::~TrayShell() = default;

void TrayShell::updateIcon() {
    iconShowsRunning_ = controller_.isRunning();
    icon_->setIcon(WaveformIcon::icon(!iconShowsRunning_));
    icon_->setToolTip(iconShowsRunning_ ? QStringLiteral("TOLVO — on") : QStringLiteral("TOLVO — off"));
    // Its accessible name is the tooltip.
    QAccessibleEvent event(icon_.get(), QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

bool TrayShell::positionable() { return !QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

bool TrayShell::panelOpen() const { return panelWindow().isVisible(); }

QWidget& TrayShell::panelWindow() const {
    if (scaled_) return *scaled_;
    return *panel_;
}

void TrayShell::openPanel() {
    if (panelOpen()) return;
    panel_->catchUp(); // sized with what it will show
    panel_->adjustSize();
    const QPoint pointer = QCursor::pos();
    const QRect iconGeometry = icon_->geometry();
    const QPoint anchor = iconGeometry.isValid() && !iconGeometry.isEmpty() ? iconGeometry.center() : pointer;
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect screenArea = screen ? screen->geometry() : QRect(QPoint(0, 0), panel_->size());
    const QRect workArea = screen ? screen->availableGeometry() : screenArea;
    const int inset = panel_->contentsMargins().top();
    const PanelPlacement where =
        PanelPlacement::compute(panel_->size(), inset, iconGeometry, pointer, screenArea, workArea);

    if (where.scale < 1 && !scaled_) {
        scaled_ = std::make_unique<ScaledPanelWindow>(*panel_, inset, PanelWindowStyler::compositorActive(),
                                                      positionable());
        EQLog::trace("panel scaled down to fit the work area");
    }
    QWidget& window = panelWindow();
    if (scaled_) scaled_->setScale(where.scale);
    if (positionable()) window.move(where.window.topLeft());
    window.show();
    window.activateWindow();
}

} // namespace tolvo
