#include "app/AppDelegate.h"

#include "control/AudioLifecycleCoordinator.h"

#include "ui/EQPanelView.h"
#include "ui/TrayShell.h"
#include "ui/WaveformIcon.h"

#include "AppShellFixture.h"

#include <QSystemTrayIcon>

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
    ASSERT_GT(system->tapCount(), 0u);
    ASSERT_GT(system->runningIOProcCount(), 0u);

    delegate.applicationWillTerminate(); // no settling: gone when it returns
    EXPECT_EQ(system->tapCount(), 0u);
    EXPECT_EQ(system->aggregateCount(), 0u);
    EXPECT_EQ(system->ioProcCount(), 0u);
    EXPECT_TRUE(storedEnabled()); // the next launch restores "on"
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
    EXPECT_EQ(system->tapCount(), 0u);
    EXPECT_EQ(system->aggregateCount(), 0u);
    EXPECT_EQ(system->ioProcCount(), 0u);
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
