#include "PrivateMessageBus.h"

#include <QFile>
#include <QStandardPaths>

#include <stdexcept>

namespace tolvo::test {

namespace {
QString daemonPath() { return QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")); }
} // namespace

bool PrivateMessageBus::available() { return !daemonPath().isEmpty(); }

PrivateMessageBus::PrivateMessageBus(const std::filesystem::path& folder) {
    const std::filesystem::path config = folder / "bus.conf";
    QFile file(QString::fromStdString(config.string()));
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + config.string());
    file.write(QByteArray(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:dir=)") + QByteArray::fromStdString(folder.string()) + R"(</listen>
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
    daemon_.start(daemonPath(), {QStringLiteral("--config-file=") + QString::fromStdString(config.string()),
                                 QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(10000)) throw std::runtime_error("dbus-daemon did not start");
    while (!daemon_.canReadLine())
        if (!daemon_.waitForReadyRead(10000)) throw std::runtime_error("dbus-daemon gave no address");
    address_ = QString::fromUtf8(daemon_.readLine().trimmed());
}

PrivateMessageBus::~PrivateMessageBus() {
    for (const QString& name : connections_) QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished(10000);
}

QDBusConnection PrivateMessageBus::connect(const QString& name) {
    connections_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
}

} // namespace tolvo::test
