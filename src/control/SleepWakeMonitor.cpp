#include "control/SleepWakeMonitor.h"

#include "diagnostics/EQLog.h"

#include <QDBusConnection>

namespace tolvo {

SleepWakeMonitor& SleepWakeMonitor::shared() {
    static auto* monitor = new SleepWakeMonitor; // kept for the life of the process
    return *monitor;
}

SleepWakeMonitor::SleepWakeMonitor() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        EQLog::trace("no system bus — no sleep and wake notifications");
        return;
    }
    const bool subscribed =
        bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                    SLOT(prepareForSleep(bool)));
    if (!subscribed) EQLog::trace("cannot subscribe to PrepareForSleep — no sleep and wake notifications");
}

void SleepWakeMonitor::prepareForSleep(bool start) {
    if (start)
        emit willSleep();
    else
        emit didWake();
}

} // namespace tolvo
