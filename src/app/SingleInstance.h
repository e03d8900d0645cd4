#pragma once

#include <QDBusConnection>

namespace tolvo {

// One TOLVO per user session. The first owns the session-bus name com.tolvo.app; with no session
// bus, an exclusive lock on "tolvo.lock" in $XDG_RUNTIME_DIR (the per-user temporary directory when
// that is not set). Either is released by the system when the process ends, however it ends. When
// neither can be checked (the bus refuses the request, the lock file cannot be opened) the reason
// is traced and this process counts as the first.
class SingleInstance {
public:
    explicit SingleInstance(QDBusConnection bus);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another TOLVO holds the name or the lock.
    bool isFirst() const noexcept { return first_; }

private:
    bool claimName();
    bool claimLock();

    QDBusConnection bus_;
    bool ownsName_ = false;
    int lock_ = -1;
    bool first_ = true;
};

} // namespace tolvo
