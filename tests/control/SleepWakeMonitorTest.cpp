#include "control/SleepWakeMonitor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace tolvo;
using namespace std::chrono_literals;

namespace {

// A private message bus standing in for the system bus, and a peer on it owning logind's name.
class SleepWakeMonitorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "tolvo_control_tests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv); // kept: one per process
        }
    }

    void SetUp() override {
        const QString daemonPath = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemonPath.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
        char pattern[] = "/tmp/tolvo-sleepwake-XXXXXX";
        scratch = mkdtemp(pattern);
        const std::filesystem::path config = scratch / "bus.conf";
        QFile file(QString::fromStdString(config.string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:dir=)") + QByteArray::fromStdString(scratch.string()) + R"(</listen>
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
        daemon.start(daemonPath, {QStringLiteral("--config-file=") + QString::fromStdString(config.string()),
                                  QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        ASSERT_TRUE(daemon.waitForStarted(10000));
        while (!daemon.canReadLine()) ASSERT_TRUE(daemon.waitForReadyRead(10000));
        address = QString::fromUtf8(daemon.readLine().trimmed());
    }

    void TearDown() override {
        for (const QString& name : connections) QDBusConnection::disconnectFromBus(name);
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(10000);
        }
        if (!scratch.empty()) std::filesystem::remove_all(scratch);
    }

    QDBusConnection connect(const QString& name) {
        connections.push_back(name);
        return QDBusConnection::connectToBus(address, name);
    }

    static void sendPrepareForSleep(QDBusConnection& bus, bool start) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << start;
        ASSERT_TRUE(bus.send(signal));
    }

    static bool runUntil(const std::function<bool()>& done) {
        const QDeadlineTimer deadline(10s);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    std::filesystem::path scratch;
    QProcess daemon;
    QString address;
    std::vector<QString> connections;
};

TEST_F(SleepWakeMonitorTest, PrepareForSleepFromLogindBecomesWillSleepAndDidWake) {
    QDBusConnection logind = connect(QStringLiteral("logind"));
    QDBusConnection impostor = connect(QStringLiteral("impostor"));
    QDBusConnection own = connect(QStringLiteral("monitor"));
    ASSERT_TRUE(logind.isConnected() && impostor.isConnected() && own.isConnected());
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

    SleepWakeMonitor monitor(own);
    std::vector<std::string> events;
    QObject::connect(&monitor, &SleepWakeMonitor::willSleep, [&events] { events.push_back("willSleep"); });
    QObject::connect(&monitor, &SleepWakeMonitor::didWake, [&events] { events.push_back("didWake"); });

    // The same signal from a peer that does not own logind's name is not the machine's sleep. A
    // round trip on the impostor's connection puts its signal on the bus before logind's.
    sendPrepareForSleep(impostor, true);
    ASSERT_TRUE(impostor.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")).value());
    sendPrepareForSleep(logind, true);
    sendPrepareForSleep(logind, false);

    ASSERT_TRUE(runUntil([&events] { return events.size() >= 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"willSleep", "didWake"}));
}

TEST_F(SleepWakeMonitorTest, WithoutABusThereAreNoNotificationsAndNothingFails) {
    SleepWakeMonitor monitor(QDBusConnection(QStringLiteral("never connected")));
    int events = 0;
    QObject::connect(&monitor, &SleepWakeMonitor::willSleep, [&events] { ++events; });
    QCoreApplication::processEvents();
    EXPECT_EQ(events, 0);
}

} // namespace
