#include "ui/TrayShell.h"

#include "control/AudioPathController.h"
#include "diagnostics/EQLog.h"
#include "ui/AccessibleTrayIcon.h"
#include "ui/EQPanelView.h"
#include "ui/PanelPlacement.h"
#include "ui/PanelWindowStyler.h"
#include "ui/ScaledPanelWindow.h"
#include "ui/StatusNotifierItem.h"
#include "ui/TrayMenu.h"
#include "ui/WaveformIcon.h"

#include <QAccessible>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

namespace tolvo {

TrayShell::TrayShell(EQModel& model, AudioPathController& path, QObject* parent)
    : QObject(parent), path_(path), panel_(std::make_unique<EQPanelView>(model, path)),
      menu_(std::make_unique<TrayMenu>(model, path)) {
    // Before the first show: translucency is fixed when the native window is made.
    styler_ = PanelWindowStyler::install(panel_.get());
    setWindowKind(false);

    connect(menu_.get(), &TrayMenu::openPanelRequested, this, [this] { openPanel(); });
    connect(panel_.get(), &EQPanelView::launchAtLoginChanged, menu_.get(), &TrayMenu::refresh);
    item_ = std::make_unique<StatusNotifierItem>(QDBusConnection::sessionBus(), *menu_);
    connect(item_.get(), &StatusNotifierItem::activated, this, [this](QPoint at) {
        togglePanel(at.isNull() ? std::nullopt : std::optional<QPoint>(at));
    });
    connect(item_.get(), &StatusNotifierItem::registeredChanged, this, [this](bool shown) {
        updateXEmbedIcon();
        if (shown) panel_->setTrayNotice({}); // an open window no longer says there is no tray
    });
    updateIcon();
    connect(&path_, &AudioPathController::isRunningChanged, this, &TrayShell::updateIcon);
    updateXEmbedIcon();
    if (!trayShown()) EQLog::trace("no system tray found — running without an icon until one appears");
}

TrayShell::~TrayShell() = default;

void TrayShell::updateIcon() {
    iconShowsRunning_ = path_.isRunning();
    icon_ = WaveformIcon::icon(!iconShowsRunning_);
    const QString tip = toolTip();
    item_->setIcon(icon_);
    item_->setToolTip(tip);
    if (xembed_) {
        xembed_->setIcon(icon_);
        xembed_->setToolTip(tip);
        // Its accessible name is the tooltip.
        QAccessibleEvent event(xembed_.get(), QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void TrayShell::updateXEmbedIcon() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    const bool wanted = !item_->registered();
    if (wanted && !xembed_) {
        // The toolkit's tray icon becomes a StatusNotifierItem of its own when it sees a watcher:
        // made only while there is none, it is the XEmbed one.
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected() && bus.interface()->isServiceRegistered(QString::fromLatin1(StatusNotifierItem::watcherService)))
            return;
        xembed_ = std::make_unique<QSystemTrayIcon>(icon_);
        xembed_->setToolTip(toolTip());
        xembed_->setContextMenu(menu_.get());
        connect(xembed_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // A secondary click shows the menu (the toolkit does that). While the panel is open as
            // a popup its grab takes the click instead and closes it.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick) togglePanel(std::nullopt);
        });
        // Assistive technology finds this one among the application's objects; a host that
        // shows StatusNotifierItems presents those itself.
        AccessibleTrayIcon::expose(xembed_.get());
    }
    if (xembed_) xembed_->setVisible(wanted);
}

QString TrayShell::toolTip() const {
    return iconShowsRunning_ ? QStringLiteral("TOLVO — on") : QStringLiteral("TOLVO — off");
}

bool TrayShell::trayShown() const {
    if (item_->registered()) return true;
    return xembed_ && xembed_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

QString TrayShell::noTrayNotice(const QString& desktop) {
    if (desktop.split(u':').contains(QLatin1String("GNOME"), Qt::CaseInsensitive))
        return QStringLiteral("No tray shows TOLVO\u2019s icon. For one, turn on AppIndicator in Extensions "
                              "(Debian package gnome-shell-extension-appindicator).");
    return QStringLiteral("No tray shows TOLVO\u2019s icon. For one, add a system tray to your desktop\u2019s "
                          "panel.");
}

bool TrayShell::positionable() { return !QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

bool TrayShell::panelOpen() const { return panelWindow().isVisible(); }

QWidget& TrayShell::panelWindow() const {
    if (scaled_) return *scaled_;
    return *panel_;
}

void TrayShell::togglePanel(std::optional<QPoint> at) {
    // A panel that is a window of its own is closed here; a popup's grab has closed it already.
    if (panelOpen())
        panelWindow().close();
    else
        openPanel(at);
}

void TrayShell::setWindowKind(bool ordinary) {
    if (ordinaryWindow_ == ordinary) return;
    ordinaryWindow_ = ordinary;
    // Wayland lets no client place a window, nor open a popup without a parent window: there the
    // panel is a window of its own, which the icon opens and closes. With no icon to open it again
    // it is an ordinary window, with a frame to move and close it by.
    Qt::WindowFlags flags = Qt::Window;
    if (!ordinary)
        flags = positionable() ? Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint
                               : Qt::Window | Qt::FramelessWindowHint;
    if (!scaled_) styler_->setFramed(ordinary); // a scaled-down panel keeps its look inside its window
    panelWindow().setWindowFlags(flags);
}

void TrayShell::openPanel(std::optional<QPoint> at) {
    if (panelOpen()) {
        panelWindow().raise();
        panelWindow().activateWindow();
        return;
    }
    const bool ordinary = !trayShown();
    setWindowKind(ordinary);
    panel_->setTrayNotice(ordinary ? noTrayNotice(qEnvironmentVariable("XDG_CURRENT_DESKTOP")) : QString());
    panel_->catchUp(); // sized with what it will show
    panel_->adjustSize();
    // The host's word for where its icon is beats the pointer, which the window system may not
    // have seen move over the bar (a compositor's own bar under XWayland).
    const QPoint pointer = at ? *at : QCursor::pos();
    const QRect iconGeometry = xembed_ && xembed_->isVisible() ? xembed_->geometry() : QRect();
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
        ordinaryWindow_.reset(); // the new window has the kind it was made with
        setWindowKind(ordinary);
        EQLog::trace("panel scaled down to fit the work area");
    }
    QWidget& window = panelWindow();
    if (scaled_) scaled_->setScale(where.scale);
    if (positionable() && !ordinary) window.move(where.window.topLeft());
    window.show();
    window.activateWindow();
}

} // namespace tolvo
