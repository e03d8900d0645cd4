#pragma once

#include <QObject>
#include <memory>

class QSystemTrayIcon;

namespace tolvo {

class EQController;
class EQPanelView;
class ScaledPanelWindow;
class TrayMenu;

// The application's one scene: a tray icon showing whether the equalizer runs, with a menu of
// everything the panel does, and the panel as a frameless popup beside the bar. Activating the
// icon opens the panel; a click outside closes it; hosts that show menus show the menu. The icon
// is a StatusNotifierItem where the desktop hosts those, an XEmbed icon otherwise; with no tray at
// all the scene stays without an icon and the equalizer keeps running.
class TrayShell : public QObject {
    Q_OBJECT
public:
    explicit TrayShell(EQController& controller, QObject* parent = nullptr);
    ~TrayShell() override;

    QSystemTrayIcon& trayIcon() const { return *icon_; }
    EQPanelView& panel() const { return *panel_; }
    TrayMenu& menu() const { return *menu_; }
    // Whether the icon is the running symbol ("waveform") rather than the struck one.
    bool iconShowsRunning() const { return iconShowsRunning_; }

    // Opens the panel beside the bar on the screen of the icon (or the pointer), scaled down to
    // fit a work area smaller than it; on Wayland, where the compositor places it, as a window.
    void openPanel();
    bool panelOpen() const;
    // The window that shows the panel: the panel itself, or the one that shows it scaled down.
    QWidget& panelWindow() const;

private:
    // Whether the window system lets us place the panel (and open it as a popup).
    static bool positionable();
    void updateIcon();

    EQController& controller_;
    std::unique_ptr<EQPanelView> panel_;
    std::unique_ptr<ScaledPanelWindow> scaled_; // made when a screen first needs it
    std::unique_ptr<TrayMenu> menu_;           // outlives the icon that shows it
    std::unique_ptr<QSystemTrayIcon> icon_;
    bool iconShowsRunning_ = false;
};

} // namespace tolvo
