#pragma once

#include <QDBusConnection>

namespace tolvo {

// One TOLVO per user session, however it was started: the first holds an exclusive lock on
// "tolvo.lock" in $XDG_RUNTIME_DIR (the per-user temporary directory when that is not set), with or
// without a session bus, and where there is a bus it also owns the name com.tolvo.app. The system
// releases both when the process ends, however it ends. When one cannot be checked (the bus refuses
// the request, the lock file cannot be opened) the reason is traced and only the other decides.
class SingleInstance {
public:
    explicit SingleInstance(QDBusConnection bus);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another TOLVO holds the name or the lock.
    bool isFirst() const noexcept { return first_; }

    // Whether a TOLVO holds the lock now (one that runs, reachable over a bus or not); nothing is
    // taken. For a client that cannot reach it by the bus.
    static bool isHeldElsewhere();

private:
    bool claimName();
    bool claimLock();

    QDBusConnection bus_;
    bool ownsName_ = false;
    int lock_ = -1;
    bool first_ = true;
};

} // namespace tolvo
