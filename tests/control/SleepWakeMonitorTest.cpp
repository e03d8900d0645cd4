#include "control/SleepWakeMonitor.h"

#include "control/AudioLifecycleCoordinator.h"
#include "control/QtMainLoop.h"

#include "CoreApplication.h"
#include "PrivateMessageBus.h"
#include "ScratchDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>

#include <poll.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tolvo;
using namespace std::chrono_literals;
using tolvo::test::runUntil;

namespace {

// logind's Inhibit as the stand-in peer answers it: each lock is the write end of a pipe, held
// for as long as some copy of that end is open, as logind watches its own FIFO.
class InhibitStandIn : public QDBusVirtualObject {
public:
    ~InhibitStandIn() override {
        for (const int end : readEnds) ::close(end);
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QStringLiteral("Inhibit")) return false;
        QStringList arguments;
        for (const QVariant& argument : message.arguments()) arguments << argument.toString();
        requests.push_back(arguments.join(QLatin1Char(',')).toStdString());
        int ends[2];
        if (::pipe(ends) != 0) return false;
        readEnds.push_back(ends[0]);
        connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
        ::close(ends[1]); // the reply carried its own copy
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

    // Locks whose every write end is open somewhere.
    int held() const {
        int count = 0;
        for (const int end : readEnds) {
            pollfd watched{end, POLLIN, 0};
            if (::poll(&watched, 1, 0) == 0) ++count; // a closed lock reads as hang-up
        }
        return count;
    }

    std::vector<std::string> requests;
    std::vector<int> readEnds;
};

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

// The stop's last step is the teardown on the coordinator's executor; the lock must outlive it.
TEST_F(SleepWakeMonitorTest, TheSleepDelayIsHeldWhileThePathRunsAndLetGoOnlyAfterTheStopBeforeSleeping) {
    QDBusConnection logind = connect(QStringLiteral("logind"));
    QDBusConnection own = connect(QStringLiteral("monitor"));
    ASSERT_TRUE(logind.isConnected() && own.isConnected());
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    InhibitStandIn standIn;
    ASSERT_TRUE(logind.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &standIn));

    QtMainLoop loop;
    SleepWakeMonitor monitor(own);
    std::vector<std::string> steps;
    auto coordinator = AudioLifecycleCoordinator::create(
        {.prepareStart = [] {},
         .start = [] { return true; },
         .failureCounts = {},
         .afterStart = [] {},
         .detach = [](bool, std::function<void()> ready) { ready(); },
         .tearDown = [&](bool) { steps.push_back(standIn.held() == 1 ? "stop, lock held" : "stop, lock gone"); }},
        [&](AudioLifecycleState state) { monitor.followLifecycle(state); }, {},
        [](std::function<void()> step) { MainLoop::current().post(std::move(step)); });
    QObject::connect(&monitor, &SleepWakeMonitor::willSleep, [&] {
        coordinator->sleep([&] { steps.push_back(standIn.held() == 0 ? "slept, lock gone" : "slept, lock held"); });
    });
    QObject::connect(&monitor, &SleepWakeMonitor::didWake, [&] { coordinator->wake(); });

    coordinator->setUserEnabled(true);
    ASSERT_TRUE(runUntil([&] { return monitor.holdsSleepDelay(); }));
    EXPECT_EQ(standIn.held(), 1);
    EXPECT_EQ(standIn.requests, (std::vector<std::string>{"sleep,TOLVO,Finishing the equalizer's stop,delay"}));

    sendPrepareForSleep(logind, true);
    ASSERT_TRUE(runUntil([&] { return steps.size() >= 2; }));
    EXPECT_EQ(steps, (std::vector<std::string>{"stop, lock held", "slept, lock gone"}));
    EXPECT_FALSE(monitor.holdsSleepDelay());

    // Taken again by the start after the wake.
    sendPrepareForSleep(logind, false);
    ASSERT_TRUE(runUntil([&] { return monitor.holdsSleepDelay(); }));
    EXPECT_EQ(standIn.requests.size(), 2u);
    EXPECT_EQ(standIn.held(), 1);

    // Turned off: no path, no lock.
    coordinator->setUserEnabled(false);
    ASSERT_TRUE(runUntil([&] { return standIn.held() == 0; }));
    EXPECT_FALSE(monitor.holdsSleepDelay());
}

// A lock that arrives when it is no longer wanted is let go at once.
TEST_F(SleepWakeMonitorTest, ALockAnsweredAfterThePathStoppedIsLetGo) {
    QDBusConnection logind = connect(QStringLiteral("logind"));
    QDBusConnection own = connect(QStringLiteral("monitor"));
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    InhibitStandIn standIn;
    ASSERT_TRUE(logind.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &standIn));

    SleepWakeMonitor monitor(own);
    monitor.followLifecycle(AudioLifecycleState::starting);
    monitor.followLifecycle(AudioLifecycleState::failed);
    ASSERT_TRUE(runUntil([&] { return standIn.requests.size() == 1; }));
    QCoreApplication::processEvents();
    ASSERT_TRUE(runUntil([&] { return standIn.held() == 0; }));
    EXPECT_FALSE(monitor.holdsSleepDelay());
}

TEST_F(SleepWakeMonitorTest, WithoutABusThereAreNoNotificationsAndNothingFails) {
    SleepWakeMonitor monitor(QDBusConnection(QStringLiteral("never connected")));
    int events = 0;
    QObject::connect(&monitor, &SleepWakeMonitor::willSleep, [&events] { ++events; });
    monitor.followLifecycle(AudioLifecycleState::running);
    QCoreApplication::processEvents();
    EXPECT_EQ(events, 0);
    EXPECT_FALSE(monitor.holdsSleepDelay());
}

} // namespace
