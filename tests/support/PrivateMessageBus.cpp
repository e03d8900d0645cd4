#include "PrivateMessageBus.h"

#include <QFile>
#include <QStandardPaths>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tolvo::test {

namespace {
QString daemonPath() { return QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")); }
} // namespace

bool PrivateMessageBus::available() { return !daemonPath().isEmpty(); }

PrivateMessageBus::PrivateMessageBus(const std::filesystem::path& folder) {
    const std::filesystem::path config = folder / "bus.conf";
    const std::filesystem::path socket = folder / "bus";
    QFile file(QString::fromStdString(config.string()));
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + config.string());
    file.write(QByteArray(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)") + QByteArray::fromStdString(socket.string()) + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
)");
    file.close();
    daemon_.emplace(std::vector<std::string>{daemonPath().toStdString(), "--config-file=" + config.string(), "--nofork"});
    address_ = QString::fromStdString("unix:path=" + socket.string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (std::filesystem::exists(socket)) {
            const bool up = QDBusConnection::connectToBus(address_, QStringLiteral("probe")).isConnected();
            QDBusConnection::disconnectFromBus(QStringLiteral("probe"));
            if (up) break;
        }
        if (daemon_->waitFor(std::chrono::milliseconds(0))) throw std::runtime_error("dbus-daemon ended at start");
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("dbus-daemon did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PrivateMessageBus::~PrivateMessageBus() {
    for (const QString& name : connections_) QDBusConnection::disconnectFromBus(name);
    daemon_.reset(); // ends and reaps it
}

QDBusConnection PrivateMessageBus::connect(const QString& name) {
    connections_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
}

} // namespace tolvo::test
