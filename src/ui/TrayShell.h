#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>

#include <memory>
#include <optional>

class QSystemTrayIcon;

namespace tolvo {

class AudioPathController;
class EQModel;
class EQPanelView;
class PanelWindowStyler;
class ScaledPanelWindow;
class StatusNotifierItem;
class TrayMenu;

// The application's one scene: a tray icon showing whether the equalizer runs, with a menu of
// everything the panel does, and the panel as a frameless popup beside the bar. Activating the
// icon opens the panel; a click outside closes it; hosts that show menus show the menu. The icon
// is a StatusNotifierItem whenever a watcher of those is on the session bus (one that appears
// later, or again, gets the item at once) and, on X11 while there is none, an XEmbed icon. With no
// tray at all the panel opens as an ordinary window that says how to get the icon; closing it
// leaves TOLVO running.
class TrayShell : public QObject {
    Q_OBJECT
public:
    TrayShell(EQModel& model, AudioPathController& path, QObject* parent = nullptr);
    ~TrayShell() override;

    // The icon as the tray shows it.
    QIcon icon() const { return icon_; }
    EQPanelView& panel() const { return *panel_; }
    TrayMenu& menu() const { return *menu_; }
    // Whether the icon is the running symbol ("waveform") rather than the struck one.
    bool iconShowsRunning() const { return iconShowsRunning_; }

    // Opens the panel beside the bar on the screen of the icon (at `at`, where the tray host says
    // the icon is, else the pointer), scaled down to fit a work area smaller than it; on Wayland,
    // where the compositor places it, as a window. With no tray, as an ordinary window.
    void openPanel(std::optional<QPoint> at = std::nullopt);
    bool panelOpen() const;
    // The window that shows the panel: the panel itself, or the one that shows it scaled down.
    QWidget& panelWindow() const;

    // Whether a tray shows the icon now.
    bool trayShown() const;
    // The line the panel shows while no tray shows the icon, for this desktop.
    static QString noTrayNotice(const QString& desktop);

private:
    // Whether the window system lets us place the panel (and open it as a popup).
    static bool positionable();
    void updateIcon();
    QString toolTip() const;
    void togglePanel(std::optional<QPoint> at);
    // The XEmbed icon, on X11 while no StatusNotifierItem watcher has the item.
    void updateXEmbedIcon();
    // The panel's window kind for this opening: a popup by the icon, or an ordinary window.
    void setWindowKind(bool ordinary);

    AudioPathController& path_;
    std::unique_ptr<EQPanelView> panel_;
    PanelWindowStyler* styler_ = nullptr; // owned by the panel
    std::unique_ptr<ScaledPanelWindow> scaled_; // made when a screen first needs it
    std::unique_ptr<TrayMenu> menu_;           // outlives the icons that show it
    std::unique_ptr<StatusNotifierItem> item_;
    std::unique_ptr<QSystemTrayIcon> xembed_;
    QIcon icon_;
    bool iconShowsRunning_ = false;
    std::optional<bool> ordinaryWindow_; // the kind the panel's window has now
};

} // namespace tolvo
