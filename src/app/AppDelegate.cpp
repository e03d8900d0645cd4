#include "app/AppDelegate.h"

#include "control/AudioLifecycleCoordinator.h"
#include "control/AudioPathController.h"
#include "control/SettingsStore.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdlib>
#include <cstring>

namespace tolvo {

namespace {
void assertMainThread() {
    Q_ASSERT_X(QThread::currentThread() == QCoreApplication::instance()->thread(), "AppDelegate",
               "called off the main thread");
}
} // namespace

AppDelegate::AppDelegate(AudioPathController& path, SleepWakeMonitor& sleepWake) : path_(path), sleepWake_(sleepWake) {}

void AppDelegate::applicationDidFinishLaunching() {
    assertMainThread();
    path_.observeWake(sleepWake_);
    // Plain equality: "true", " 1", "01" and the empty string do not count.
    const char* autostart = std::getenv("TOLVO_AUTOSTART");
    if (autostart && std::strcmp(autostart, "1") == 0)
        path_.setRunning(true);
    else
        path_.restorePreviousState();
}

void AppDelegate::applicationWillTerminate() {
    assertMainThread();
    // A start or a teardown under way on the coordinator's thread finishes first; what it leaves
    // is then stopped here.
    AudioLifecycleCoordinator::endSharedThread();
    path_.stopProcessor();
    SettingsStore::flush(); // the last half second of changes may still be waiting to be written
}

} // namespace tolvo
