#include "control/SleepWakeMonitor.h"

#include "CoreApplication.h"
#include "PrivateMessageBus.h"
#include "ScratchDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace tolvo;
using namespace std::chrono_literals;
using tolvo::test::runUntil;

namespace {

// A private message bus standing in for the system bus, and a peer on it owning logind's name.
class SleepWakeMonitorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::ensureCoreApplication(); }

    void SetUp() override {
        if (!test::PrivateMessageBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        bus.emplace(scratch.path());
    }
    void TearDown() override { bus.reset(); }

    QDBusConnection connect(const QString& name) { return bus->connect(name); }

    static void sendPrepareForSleep(QDBusConnection& bus, bool start) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << start;
        ASSERT_TRUE(bus.send(signal));
    }

    test::ScratchDirectory scratch{"sleepwake"};
    std::optional<test::PrivateMessageBus> bus; // made once the test is known to run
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
