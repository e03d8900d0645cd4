#pragma once

#include "ChildProcess.h"

#include <QDBusConnection>
#include <QString>

#include <filesystem>
#include <optional>
#include <vector>

namespace tolvo::test {

// A message bus of one test's own (dbus-daemon, listening in `folder`, every name and message
// allowed), standing in for the session or the system bus. Needs a QCoreApplication.
class PrivateMessageBus {
public:
    // Whether dbus-daemon is installed.
    static bool available();

    // Starts the daemon and waits until it answers; throws std::runtime_error when it does not.
    explicit PrivateMessageBus(const std::filesystem::path& folder);
    // Disconnects the connections made here and ends the daemon.
    ~PrivateMessageBus();
    PrivateMessageBus(const PrivateMessageBus&) = delete;
    PrivateMessageBus& operator=(const PrivateMessageBus&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const QString& address() const noexcept { return address_; }
    // A connection of this process, one per `name`.
    QDBusConnection connect(const QString& name);

private:
    // Spawned plainly rather than through QProcess, whose way of starting a child the thread
    // sanitizer cannot follow (it then misses every lock taken afterwards).
    std::optional<ChildProcess> daemon_;
    QString address_;
    std::vector<QString> connections_;
};

} // namespace tolvo::test
