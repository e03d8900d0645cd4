#pragma once

#include "control/AudioLifecycleState.h"

#include <QDBusConnection>
#include <QObject>

namespace tolvo {

// The machine's sleep and wake, as systemd-logind announces them on the system bus:
// PrepareForSleep(true) shortly before suspending, PrepareForSleep(false) after resuming. Signals
// are delivered on the main thread. Without a system bus there are simply no notifications.
//
// While an audio path is up or being built it also holds a logind "delay" lock for sleep, so that
// the machine waits (as long as logind allows) for the stop that willSleep leads to; the lock goes
// once no path is left, and is taken again when one is built after the wake.
class SleepWakeMonitor : public QObject {
    Q_OBJECT

public:
    // Listens on the given bus (the app's is the system bus, once the QCoreApplication exists);
    // only signals sent by the owner of logind's name count.
    explicit SleepWakeMonitor(QDBusConnection bus);
    ~SleepWakeMonitor() override;

    // Follows the coordinator's published states: starting, running, recovering and stopping hold
    // the lock; inactive, sleeping and failed, which are published once a stop has finished, let
    // it go. Main thread.
    void followLifecycle(AudioLifecycleState state);
    // Whether the lock is held now (logind has answered and nothing has let it go since).
    bool holdsSleepDelay() const noexcept { return delayLock_ >= 0; }

signals:
    void willSleep();
    void didWake();

public slots:
    // The handler of logind's signal; public so that a notification can be delivered by hand.
    void prepareForSleep(bool start);

private:
    void takeDelayLock();
    void releaseDelayLock();

    QDBusConnection bus_;
    bool wantsDelay_ = false;
    bool delayRequested_ = false; // an Inhibit call is under way
    int delayLock_ = -1;          // the descriptor logind watches; closing it lets the sleep go on
    bool delayFailureTraced_ = false;
};

} // namespace tolvo
