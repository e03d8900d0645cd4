#include "app/AppDelegate.h"

#include "audio/graph/AudioGraph.h"
#include "VirtualAudioSystem.h"
#include "control/AudioLifecycleCoordinator.h"
#include "control/EQController.h"
#include "control/EQSettings.h"
#include "control/LoginItem.h"
#include "control/SettingsStore.h"
#include "dsp/EQPresets.h"
#include "runtime/DeterministicMainLoop.h"
#include "ui/EQPanelView.h"
#include "ui/PresetPills.h"
#include "ui/ToggleSwitch.h"
#include "ui/TrayMenu.h"
#include "ui/TrayShell.h"
#include "ui/WaveformIcon.h"

#include "AppShellFixture.h"

#include <QAction>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTest>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace tolvo;
using namespace std::chrono_literals;

class AppShellTest : public test::AppShellFixture {
protected:
    AppDelegate delegate;
};

TEST_F(AppShellTest, LaunchSwitchesOnOnlyForAutostartExactlyOne) {
    struct Case {
        std::optional<const char*> autostart;
        bool persisted;
        bool runs;
    };
    const Case cases[] = {
        {std::nullopt, false, false}, {"", false, false},   {"0", false, false}, {"true", false, false},
        {" 1", false, false},         {"01", false, false}, {"0", true, true},   {std::nullopt, true, true},
        {"1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.autostart ? std::string("TOLVO_AUTOSTART=\"") + *c.autostart + "\"" : "unset");
        SettingsStore::setBool(EQSettings::Key::eqEnabled, c.persisted);
        if (c.autostart)
            setenv("TOLVO_AUTOSTART", *c.autostart, 1);
        else
            unsetenv("TOLVO_AUTOSTART");
        EQController& controller = freshController();
        delegate.applicationDidFinishLaunching();
        settle();
        EXPECT_EQ(controller.isRunning(), c.runs);
        // Only the auto-start writes the on/off state; restoring leaves it as it was.
        EXPECT_EQ(storedEnabled(), c.persisted || c.runs);
    }
}

TEST_F(AppShellTest, TerminatingStopsTheAudioPathBeforeReturningAndKeepsTheOnState) {
    setenv("TOLVO_AUTOSTART", "1", 1);
    EQController& controller = EQController::shared();
    delegate.applicationDidFinishLaunching();
    settle();
    ASSERT_TRUE(controller.isRunning());
    ASSERT_GT(system->captureSinkCount(), 0u);
    ASSERT_GT(system->runningNodeCount(), 0u);
    // A slider moved just before quitting, within the half second the file is written behind.
    EQConfig config = controller.config();
    for (const double gain : {2.0, 3.0}) {
        config.outputGain = gain;
        controller.setConfig(config);
    }

    delegate.applicationWillTerminate(); // no settling: gone and written when it returns
    EXPECT_EQ(system->captureSinkCount(), 0u);
    EXPECT_EQ(system->equalizerNodeCount(), 0u);
    EXPECT_EQ(system->processingNodeCount(), 0u);
    QFile file(QString::fromStdString(SettingsStore::filePath()->string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_TRUE(stored.value(EQSettings::Key::eqEnabled).toBool()); // the next launch restores "on"
    EXPECT_EQ(stored.value(EQSettings::Key::outputGain).toDouble(), 3);
}

// Quitting while a start waits for a slow server on the coordinator's thread: the start ends
// first, and nothing of it is left.
TEST_F(AppShellTest, TerminatingDuringAStartLeavesNothingOfIt) {
    EQController::replaceSharedForTesting(EQController::Dependencies{
        {}, {}, [](std::chrono::nanoseconds) {}, [](std::uint64_t, std::function<void()> faded) { faded(); }});
    std::atomic<bool> creating = false;
    system->setBeforeCreatingTap([&] {
        creating = true;
        std::this_thread::sleep_for(200ms);
    });
    EQController::shared().setRunning(true);
    for (int i = 0; i < 10'000 && !creating; ++i) {
        loop.runPending();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(creating);

    delegate.applicationWillTerminate();
    AudioLifecycleCoordinator::endSharedThread(); // a start still under way has ended now
    EXPECT_EQ(system->captureSinkCount(), 0u);
    EXPECT_EQ(system->equalizerNodeCount(), 0u);
    EXPECT_EQ(system->processingNodeCount(), 0u);
}

TEST_F(AppShellTest, TrayIconFollowsIsRunningWithThePanelOpenOrClosed) {
    EQController& controller = EQController::shared();
    TrayShell shell(controller);
    auto shows = [&](bool slashed) {
        const QImage shown = shell.icon().pixmap(QSize(22, 22)).toImage();
        return shown == WaveformIcon::icon(slashed).pixmap(QSize(22, 22)).toImage();
    };
    EXPECT_FALSE(shell.iconShowsRunning());
    EXPECT_TRUE(shows(true));
    EXPECT_FALSE(shows(false)); // the two symbols differ

    controller.setRunning(true);
    settle();
    ASSERT_TRUE(controller.isRunning());
    EXPECT_TRUE(shell.iconShowsRunning());
    EXPECT_TRUE(shows(false));

    shell.openPanel();
    EXPECT_TRUE(shell.panelOpen());
    controller.setRunning(false);
    settle();
    EXPECT_FALSE(shell.iconShowsRunning());
    EXPECT_TRUE(shows(true));
    shell.panelWindow().hide();
}

TEST_F(AppShellTest, WithNoTrayThePanelOpensAsAFramedWindowSayingHowToGetTheIcon) {
    TrayShell shell(EQController::shared()); // offscreen: no tray
    ASSERT_FALSE(shell.trayShown());
    shell.openPanel();
    QCoreApplication::processEvents(); // the window styling's pass after the show
    QCoreApplication::processEvents();
    QWidget& window = shell.panelWindow();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::FramelessWindowHint)) << "the frame is how it is closed";
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(window.contentsMargins(), QMargins()) << "no shadow inside a frame";
    EXPECT_TRUE(shell.panel().trayNotice()->isVisibleTo(&window));
    window.close();
    EXPECT_FALSE(shell.panelOpen());

    for (const char* desktop : {"GNOME", "ubuntu:GNOME"})
        EXPECT_TRUE(TrayShell::noTrayNotice(QString::fromLatin1(desktop)).contains("gnome-shell-extension-appindicator"))
            << desktop;
    for (const char* desktop : {"KDE", "XFCE", ""})
        EXPECT_FALSE(TrayShell::noTrayNotice(QString::fromLatin1(desktop)).contains("AppIndicator")) << desktop;
}

TEST_F(AppShellTest, TrayMenuOffersThePanelsEntriesAndFollowsTheController) {
    EQController& controller = EQController::shared();
    TrayShell shell(controller);
    TrayMenu& menu = shell.menu();
    QStringList texts;
    for (QAction* a : menu.actions())
        if (!a->isSeparator()) texts << a->text();
    EXPECT_EQ(texts, (QStringList{"Open TOLVO", "Equalizer On", "A/B Bypass", "AirPods", "Vocal", "Electro", "Rock",
                                  "Correction", "Launch at Login", "EQ per Device", "Diagnostic Recording", "Quit TOLVO"}));
    EXPECT_FALSE(menu.correctionAction()->isVisible()); // only with a correction
    EXPECT_FALSE(menu.powerAction()->isChecked());
    EXPECT_FALSE(menu.bypassAction()->isVisible()); // only while on

    menu.powerAction()->trigger();
    settle();
    ASSERT_TRUE(controller.isRunning());
    EXPECT_TRUE(menu.powerAction()->isChecked());
    EXPECT_TRUE(menu.bypassAction()->isVisible());
    menu.bypassAction()->trigger();
    EXPECT_TRUE(controller.isBypassed());
    EXPECT_TRUE(menu.bypassAction()->isChecked());
    controller.setBypassed(false); // from the panel: the menu follows
    EXPECT_FALSE(menu.bypassAction()->isChecked());

    // Presets: the one the bands match is checked, as its pill is lit; none for bands set by hand.
    menu.presetAction(3)->trigger();
    EXPECT_EQ(controller.config().gains(), EQPresets::all()[3].gains);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(menu.presetAction(i)->isChecked(), i == 3) << i;
    menu.presetAction(3)->trigger(); // again: still applied and checked
    EXPECT_TRUE(menu.presetAction(3)->isChecked());
    menu.openAction()->trigger(); // the closed panel catches up as it opens
    EXPECT_EQ(shell.panel().presets()->highlighted(), 3);
    shell.panelWindow().hide();
    EQConfig config = controller.config();
    config.bands[0].gain += 1;
    controller.setConfig(config);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(menu.presetAction(i)->isChecked()) << i;

    // Launch at login shows the entry's state after the attempt, whichever side flips it.
    menu.loginAction()->trigger();
    EXPECT_TRUE(LoginItem::isEnabled());
    EXPECT_TRUE(menu.loginAction()->isChecked());
    menu.openAction()->trigger();
    EXPECT_TRUE(shell.panelOpen());
    EXPECT_TRUE(shell.panel().loginSwitch()->isChecked());
    QTest::mouseClick(shell.panel().loginSwitch(), Qt::LeftButton);
    EXPECT_FALSE(LoginItem::isEnabled());
    EXPECT_FALSE(menu.loginAction()->isChecked());
    shell.panelWindow().hide();

    // The correction's entry, named after it, from either side.
    EQConfig corrected = controller.config();
    corrected.correction = CorrectionProfile{"AKG K701", -5.8, {{CorrectionFilter::Type::peaking, true, 137, -4.3, 0.21}}, true};
    controller.setConfig(corrected);
    EXPECT_TRUE(menu.correctionAction()->isVisible());
    EXPECT_EQ(menu.correctionAction()->text(), "Correction: AKG K701");
    EXPECT_TRUE(menu.correctionAction()->isChecked());
    menu.correctionAction()->trigger();
    EXPECT_FALSE(controller.config().correction->enabled);
    EXPECT_FALSE(menu.correctionAction()->isChecked());
    controller.setCorrectionEnabled(true);
    EXPECT_TRUE(menu.correctionAction()->isChecked());
    corrected.correction->name = "Sound & Vision";
    controller.setConfig(corrected);
    EXPECT_EQ(menu.correctionAction()->text(), "Correction: Sound && Vision");
    controller.removeCorrection();
    EXPECT_FALSE(menu.correctionAction()->isVisible());

    // EQ per device, from either side.
    menu.perDeviceAction()->trigger();
    EXPECT_TRUE(controller.perDeviceEQ());
    menu.openAction()->trigger();
    EXPECT_TRUE(shell.panel().perDeviceSwitch()->isChecked());
    shell.panelWindow().hide();
    controller.setPerDeviceEQ(false);
    EXPECT_FALSE(menu.perDeviceAction()->isChecked());

    // Diagnostic recording, on by default, from either side.
    EXPECT_TRUE(menu.recordingAction()->isChecked());
    menu.recordingAction()->trigger();
    EXPECT_FALSE(controller.diagnosticRecording());
    menu.openAction()->trigger();
    EXPECT_FALSE(shell.panel().recordingSwitch()->isChecked());
    QTest::mouseClick(shell.panel().recordingSwitch(), Qt::LeftButton);
    EXPECT_TRUE(controller.diagnosticRecording());
    EXPECT_TRUE(menu.recordingAction()->isChecked());
    shell.panelWindow().hide();

    menu.powerAction()->trigger();
    settle();
    EXPECT_FALSE(controller.isRunning());
    EXPECT_FALSE(menu.bypassAction()->isVisible());
}
