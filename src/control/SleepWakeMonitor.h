#pragma once

#include <QObject>

namespace tolvo {

// The machine's sleep and wake, as systemd-logind announces them on the system bus:
// PrepareForSleep(true) shortly before suspending, PrepareForSleep(false) after resuming. Signals
// are delivered on the main thread. Without a system bus there are simply no notifications.
// One per process, subscribed on first use (main thread, after the QCoreApplication exists).
class SleepWakeMonitor : public QObject {
    Q_OBJECT

public:
    static SleepWakeMonitor& shared();

signals:
    void willSleep();
    void didWake();

public slots:
    // The handler of logind's signal; public so that a notification can be delivered by hand.
    void prepareForSleep(bool start);

private:
    SleepWakeMonitor();
};

} // namespace tolvo
