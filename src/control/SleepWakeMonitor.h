#pragma once

#include <QDBusConnection>
#include <QObject>

namespace tolvo {

// The machine's sleep and wake, as systemd-logind announces them on the system bus:
// PrepareForSleep(true) shortly before suspending, PrepareForSleep(false) after resuming. Signals
// are delivered on the main thread. Without a system bus there are simply no notifications.
class SleepWakeMonitor : public QObject {
    Q_OBJECT

public:
    // The process's monitor of the system bus, subscribed on first use (main thread, after the
    // QCoreApplication exists) and kept for the life of the process.
    static SleepWakeMonitor& shared();

    // Listens on the given bus; only signals sent by the owner of logind's name count.
    explicit SleepWakeMonitor(QDBusConnection bus);

signals:
    void willSleep();
    void didWake();

public slots:
    // The handler of logind's signal; public so that a notification can be delivered by hand.
    void prepareForSleep(bool start);
};

} // namespace tolvo
