#include "control/SleepWakeMonitor.h"

#include "diagnostics/EQLog.h"

namespace tolvo {

SleepWakeMonitor& SleepWakeMonitor::shared() {
    static auto* monitor = new SleepWakeMonitor(QDBusConnection::systemBus());
    return *monitor;
}

SleepWakeMonitor::SleepWakeMonitor(QDBusConnection bus) {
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
