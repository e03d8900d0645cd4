#pragma once

#include "control/EQStatus.h"
#include "dsp/EQConfig.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace tolvo {

class AppsList;
class AudioPathController;
class CapsuleButton;
class CorrectionRow;
class CreditsOverlay;
class EQModel;
class OutputSlider;
class PresetPills;
class ReadoutCard;
class StatusDot;
class TabularText;
class ToggleSwitch;
class VerticalGainSlider;

// The whole interface: header with the A/B button and the on/off switch, status line, readout
// card, preset pills, band sliders, output gain, launch at login, EQ per device, the headphone
// correction (a profile file dropped on the panel is imported too), RESET/QUIT, Support/Credits and
// the credits overlay. The panel is its own (popup) window, 320 wide and as tall as its content.
// It keeps no audio state: it shows the model's and the path controller's observable values and
// writes to them.
class EQPanelView : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 320;

    // Imports the correction profile at `path` (IMPORT…'s choice, a file dropped on the panel) and
    // shows what it gave or why it was refused.
    void importCorrection(const QString& path);

    // What the panel shows of the model and the path.
    struct Model {
        EQConfig config = EQConfig::defaultConfig();
        bool isBypassed = false;
        std::vector<float> spectrum = std::vector<float>(16, 0.0f);
        bool isRunning = false;
        EQStatus::Status status = EQStatus::Off{};
        std::string diagnostics;
        bool perDeviceEQ = false;
        std::vector<std::string> excludedApps;
        bool waitingForSoundServer = false; // on, until the sound server is back
    };

    EQPanelView(EQModel& model, AudioPathController& path, QWidget* parent = nullptr);

    static Model modelOf(const EQModel& model, const AudioPathController& path);
    // Rebuilds the display from `model`; the change signals call it with the current values while
    // the panel is shown. A hidden panel only notes that it is behind.
    void present(const Model& model);
    // Shows the values if they changed while the panel was hidden. The shell calls it before
    // sizing the panel to open it; showing the panel does it too.
    void catchUp();

    int activeBand() const { return activeBand_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    bool showingCredits() const { return showingCredits_; }

    static QColor statusColor(const EQStatus::Status& status);
    static QString frequencyLabel(double hertz);
    // The gain truncated toward zero, always signed: "+5", "+0", "-12".
    static QString gainText(double gain);
    static QString outputGainText(double gain);

    // The controls, for the shell and for tests.
    CapsuleButton* bypassButton() const { return bypass_; }
    ToggleSwitch* powerSwitch() const { return power_; }
    StatusDot* statusDot() const { return dot_; }
    QLabel* statusLabel() const { return statusText_; }
    // Shown with the permission status; pressing it shows or hides how to allow access.
    CapsuleButton* privacyButton() const { return privacy_; }
    QLabel* accessHelp() const { return accessHelp_; }
    // A line under the status saying how to get the tray icon, for a panel shown while there is
    // no tray; an empty text hides it.
    void setTrayNotice(const QString& text);
    QLabel* trayNotice() const { return trayNotice_; }
    ReadoutCard* readout() const { return readout_; }
    PresetPills* presets() const { return pills_; }
    VerticalGainSlider* bandSlider(int index) const { return sliders_.at(static_cast<std::size_t>(index)); }
    OutputSlider* outputSlider() const { return output_; }
    TabularText* outputLabel() const { return outputText_; }
    ToggleSwitch* loginSwitch() const { return login_; }
    ToggleSwitch* perDeviceSwitch() const { return perDevice_; }
    CorrectionRow* correctionRow() const { return correction_; }
    AppsList* appsList() const { return apps_; }
    ToggleSwitch* recordingSwitch() const { return recording_; }
    CapsuleButton* resetButton() const { return reset_; }
    CapsuleButton* quitButton() const { return quit_; }
    CapsuleButton* supportButton() const { return support_; }
    CapsuleButton* creditsButton() const { return credits_; }
    CreditsOverlay* creditsOverlay() const { return overlay_; }

signals:
    // The launch-at-login switch was flipped; `enabled` is the state after the attempt.
    void launchAtLoginChanged(bool enabled);

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildStatus();
    QWidget* buildSliderRow();
    QWidget* buildOutputRow();
    QWidget* buildSwitchRow(const QString& label, const QString& accessibleName, ToggleSwitch*& toggle);
    QWidget* buildFooter();
    QWidget* buildMetaRow();

    void refresh();
    void presentReadout();
    void selectBand(int index);
    void editBand(int index, double gain);
    void editOutput(int halfDecibels);
    void flipLaunchAtLogin(bool on);
    void chooseCorrection();
    void setShowingCredits(bool showing);
    // Opening the panel puts the focus on its first control, so a screen reader announces it.
    void focusFirstControl();
    void openSupport();

    EQModel& eqModel_;
    AudioPathController& path_;
    Model model_;
    int activeBand_ = 0;
    bool launchAtLogin_ = false;
    bool showingCredits_ = false;
    bool behind_ = false; // the values changed while the panel was hidden

    CapsuleButton* bypass_ = nullptr;
    ToggleSwitch* power_ = nullptr;
    StatusDot* dot_ = nullptr;
    QLabel* statusText_ = nullptr;
    CapsuleButton* privacy_ = nullptr;
    QLabel* accessHelp_ = nullptr;
    QLabel* trayNotice_ = nullptr;
    ReadoutCard* readout_ = nullptr;
    PresetPills* pills_ = nullptr;
    std::vector<VerticalGainSlider*> sliders_;
    OutputSlider* output_ = nullptr;
    TabularText* outputText_ = nullptr;
    ToggleSwitch* login_ = nullptr;
    ToggleSwitch* perDevice_ = nullptr;
    CorrectionRow* correction_ = nullptr;
    AppsList* apps_ = nullptr;
    ToggleSwitch* recording_ = nullptr;
    CapsuleButton* reset_ = nullptr;
    CapsuleButton* quit_ = nullptr;
    CapsuleButton* support_ = nullptr;
    CapsuleButton* credits_ = nullptr;
    CreditsOverlay* overlay_ = nullptr;
};

} // namespace tolvo
