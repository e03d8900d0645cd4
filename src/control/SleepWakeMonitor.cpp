#include "control/SleepWakeMonitor.h"

#include "diagnostics/EQLog.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace tolvo {

namespace {
const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
} // namespace

SleepWakeMonitor::SleepWakeMonitor(QDBusConnection bus) : bus_(std::move(bus)) {
    if (!bus_.isConnected()) {
        EQLog::trace("no system bus — no sleep and wake notifications");
        return;
    }
    const bool subscribed =
        bus_.connect(kLogind, kPath, kManager, QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    if (!subscribed) EQLog::trace("cannot subscribe to PrepareForSleep — no sleep and wake notifications");
}

SleepWakeMonitor::~SleepWakeMonitor() { releaseDelayLock(); }

void SleepWakeMonitor::prepareForSleep(bool start) {
    if (start)
        emit willSleep();
    else
        emit didWake();
}

void SleepWakeMonitor::followLifecycle(AudioLifecycleState state) {
    switch (state) {
    case AudioLifecycleState::starting:
    case AudioLifecycleState::running:
    case AudioLifecycleState::recovering:
    case AudioLifecycleState::stopping: takeDelayLock(); break;
    case AudioLifecycleState::inactive:
    case AudioLifecycleState::sleeping:
    case AudioLifecycleState::failed: releaseDelayLock(); break;
    }
}

// Asked without waiting: the main thread never blocks on the bus. An answer that comes after the
// lock stopped being wanted is let go at once.
void SleepWakeMonitor::takeDelayLock() {
    wantsDelay_ = true;
    if (delayLock_ >= 0 || delayRequested_ || !bus_.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kLogind, kPath, kManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("TOLVO") << QStringLiteral("Finishing the equalizer's stop")
         << QStringLiteral("delay");
    delayRequested_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answered) {
        answered->deleteLater();
        delayRequested_ = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *answered;
        if (reply.isError()) {
            if (!std::exchange(delayFailureTraced_, true)) {
                EQLog::trace("cannot delay sleep: " + reply.error().message().toStdString());
            }
            return;
        }
        const int descriptor = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
        if (descriptor < 0) return;
        delayLock_ = descriptor;
        if (!wantsDelay_) releaseDelayLock();
    });
}

void SleepWakeMonitor::releaseDelayLock() {
    wantsDelay_ = false;
    if (delayLock_ < 0) return;
    ::close(delayLock_);
    delayLock_ = -1;
}

} // namespace tolvo
