#include "app/AppDelegate.h"

#include "ui/EQPanelView.h"
#include "ui/TrayShell.h"
#include "ui/WaveformIcon.h"

#include "AppShellFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSystemTrayIcon>

#include <optional>

using namespace tolvo;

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
    ASSERT_GT(system->tapCount(), 0u);
    ASSERT_GT(system->runningIOProcCount(), 0u);
    // A slider moved just before quitting, within the half second the file is written behind.
    EQConfig config = controller.config();
    for (const double gain : {2.0, 3.0}) {
        config.outputGain = gain;
        controller.setConfig(config);
    }

    delegate.applicationWillTerminate(); // no settling: gone and written when it returns
    EXPECT_EQ(system->tapCount(), 0u);
    EXPECT_EQ(system->aggregateCount(), 0u);
    EXPECT_EQ(system->ioProcCount(), 0u);
    QFile file(QString::fromStdString(SettingsStore::filePath()->string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_TRUE(stored.value(EQSettings::Key::eqEnabled).toBool()); // the next launch restores "on"
    EXPECT_EQ(stored.value(EQSettings::Key::outputGain).toDouble(), 3);
}

TEST_F(AppShellTest, TrayIconFollowsIsRunningWithThePanelOpenOrClosed) {
    EQController& controller = EQController::shared();
    TrayShell shell(controller);
    auto shows = [&](bool slashed) {
        const QImage shown = shell.trayIcon().icon().pixmap(QSize(22, 22)).toImage();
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
    EXPECT_TRUE(shell.panel().isVisible());
    controller.setRunning(false);
    settle();
    EXPECT_FALSE(shell.iconShowsRunning());
    EXPECT_TRUE(shows(true));
    shell.panel().hide();
}
