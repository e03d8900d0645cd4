#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <memory>

class QSystemTrayIcon;

namespace tolvo {

class EQController;
class EQPanelView;

// The application's one scene: a tray icon showing whether the equalizer runs, and the panel as a
// frameless popup under it. A click on the icon opens the panel; a click outside closes it. The
// icon is a StatusNotifierItem where the desktop hosts those, an XEmbed icon otherwise; with no
// tray at all the scene stays without an icon and the equalizer keeps running.
class TrayShell : public QObject {
    Q_OBJECT
public:
    explicit TrayShell(EQController& controller, QObject* parent = nullptr);
    ~TrayShell() override;

    QSystemTrayIcon& trayIcon() const { return *icon_; }
    EQPanelView& panel() const { return *panel_; }
    // Whether the icon is the running symbol ("waveform") rather than the struck one.
    bool iconShowsRunning() const { return iconShowsRunning_; }

    void openPanel();

    // Where a panel of `panel` size opens: under the icon (above it when the tray is at the bottom
    // of the screen), centred on it, inside `workArea`. With no icon geometry (StatusNotifierItem
    // hosts give none) the pointer stands for the icon. `inset` is the window's shadow margin, so
    // the card rather than its shadow meets the icon.
    static QRect panelGeometry(QSize panel, QRect iconGeometry, QPoint pointer, QRect workArea, int inset);

private:
    void updateIcon();

    EQController& controller_;
    std::unique_ptr<EQPanelView> panel_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    bool iconShowsRunning_ = false;
};

} // namespace tolvo
