#pragma once

#include <QMenu>

#include <functional>
#include <vector>

class QAction;
class QActionGroup;

namespace tolvo {

class AudioPathController;
class EQModel;

// The tray item's menu, for hosts that show a menu rather than activate the item: open the panel,
// the on/off and A/B switches (A/B only while on), the presets (the one the bands match checked,
// as in the pills), the headphone correction's switch, launch at login, EQ per device, diagnostic
// recording, quit. It follows the model's and the path's change signals, so a host that reads the
// menu only when it opens always sees the current state.
class TrayMenu : public QMenu {
    Q_OBJECT
public:
    TrayMenu(EQModel& model, AudioPathController& path, QWidget* parent = nullptr);

    QAction* openAction() const { return open_; }
    QAction* powerAction() const { return power_; }
    QAction* bypassAction() const { return bypass_; }
    QAction* presetAction(int index) const { return presets_.at(static_cast<std::size_t>(index)); }
    QAction* loginAction() const { return login_; }
    QAction* perDeviceAction() const { return perDevice_; }
    // "Correction: NAME", shown while there is a correction.
    QAction* correctionAction() const { return correction_; }
    QAction* recordingAction() const { return recording_; }
    QAction* quitAction() const { return quit_; }

    // Shows the state of every entry again; their signals call it, and so does anyone
    // who changes what the menu shows by another way (the panel's launch-at-login switch).
    void refresh();

signals:
    void openPanelRequested();

private:
    // A checkable entry showing `state()`; choosing it calls `flip` with the new value, and the
    // entry then shows the state again (a flip that does not take shows the old one).
    QAction* addSwitch(const QString& text, std::function<bool()> state, std::function<void(bool)> flip);

    struct Switch {
        QAction* action;
        std::function<bool()> state;
    };

    EQModel& model_;
    AudioPathController& path_;
    std::vector<Switch> switches_;
    QAction* open_ = nullptr;
    QAction* power_ = nullptr;
    QAction* bypass_ = nullptr;
    QActionGroup* presetGroup_ = nullptr;
    std::vector<QAction*> presets_;
    QAction* login_ = nullptr;
    QAction* perDevice_ = nullptr;
    QAction* correction_ = nullptr;
    QAction* recording_ = nullptr;
    QAction* quit_ = nullptr;
};

} // namespace tolvo
