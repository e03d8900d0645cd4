#include "app/SingleInstance.h"

#include "app/ControlBus.h"
#include "diagnostics/EQLog.h"
#include "runtime/UserTemporaryDirectory.h"

#include <QDBusConnectionInterface>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace tolvo {

namespace {
std::optional<std::filesystem::path> lockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "tolvo.lock";
    return UserTemporaryDirectory::file("tolvo.lock");
}
} // namespace

SingleInstance::SingleInstance(QDBusConnection bus) : bus_(std::move(bus)) {
    // The lock first: a TOLVO started without a bus owns no name, and must keep one with a bus out.
    first_ = claimLock() && (!bus_.isConnected() || claimName());
}

SingleInstance::~SingleInstance() {
    if (ownsName_) bus_.interface()->unregisterService(QString::fromLatin1(ControlBus::service));
    if (lock_ >= 0) ::close(lock_);
}

bool SingleInstance::claimName() {
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus_.interface()->registerService(
        QString::fromLatin1(ControlBus::service), QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        EQLog::trace("cannot own " + std::string(ControlBus::service) + " on the session bus: " +
                     reply.error().message().toStdString() + " — starting without checking for another TOLVO");
        return true;
    }
    ownsName_ = reply.value() == QDBusConnectionInterface::ServiceRegistered;
    return ownsName_;
}

bool SingleInstance::claimLock() {
    const auto path = lockPath();
    if (!path) {
        EQLog::trace("no folder for the instance lock — starting without checking for another TOLVO");
        return true;
    }
    lock_ = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0) {
        const int error = errno;
        EQLog::trace("cannot open " + path->string() + ": " + std::strerror(error) +
                     " — starting without checking for another TOLVO");
        return true;
    }
    if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) return true;
    const int error = errno;
    ::close(lock_);
    lock_ = -1;
    if (error == EWOULDBLOCK) return false;
    EQLog::trace("cannot lock " + path->string() + ": " + std::strerror(error) +
                 " — starting without checking for another TOLVO");
    return true;
}

bool SingleInstance::isHeldElsewhere() {
    const auto path = lockPath();
    if (!path) return false;
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // releases what it took
    return held;
}

} // namespace tolvo
