#include "app/ControlBus.h"
#include "app/SingleInstance.h"

#include "runtime/UserTemporaryDirectory.h"

#include "PrivateMessageBus.h"
#include "ScratchDirectory.h"
#include "UiTest.h"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>

#include <optional>

using namespace tolvo;

namespace {

// A QApplication as in every test of this binary; none of them shows a window.
class SingleInstanceTest : public test::UiTest {
protected:
    test::ScratchDirectory scratch{"single-instance"};
};

TEST_F(SingleInstanceTest, TheFirstOwnsTheBusNameAndALaterOneIsTurnedAwayUntilItEnds) {
    if (!test::PrivateMessageBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    test::PrivateMessageBus bus(scratch.path());
    QDBusConnection first = bus.connect(QStringLiteral("first")), second = bus.connect(QStringLiteral("second"));
    const QString name = QString::fromLatin1(ControlBus::service);
    {
        const SingleInstance running(first);
        EXPECT_TRUE(running.isFirst());
        EXPECT_TRUE(second.interface()->isServiceRegistered(name).value());
        EXPECT_FALSE(SingleInstance(second).isFirst());
    }
    EXPECT_FALSE(second.interface()->isServiceRegistered(name).value());
    EXPECT_TRUE(SingleInstance(second).isFirst());
}

TEST_F(SingleInstanceTest, WithoutABusALockInTheRuntimeFolderDoesTheSame) {
    const QDBusConnection none(QStringLiteral("no bus"));
    // The runtime folder, or the per-user temporary folder where there is none.
    for (const bool runtimeFolder : {true, false}) {
        SCOPED_TRACE(runtimeFolder ? "XDG_RUNTIME_DIR" : "TMPDIR");
        const auto folder = scratch / (runtimeFolder ? "runtime" : "tmp");
        std::filesystem::create_directories(folder);
        if (runtimeFolder)
            scratch.exportAs("XDG_RUNTIME_DIR", "runtime");
        else
            unsetenv("XDG_RUNTIME_DIR");
        scratch.exportAs("TMPDIR", "tmp");
        {
            const SingleInstance running(none);
            EXPECT_TRUE(running.isFirst());
            const auto lockFolder = runtimeFolder ? folder : UserTemporaryDirectory::path().value();
            EXPECT_TRUE(std::filesystem::exists(lockFolder / "tolvo.lock"));
            EXPECT_FALSE(SingleInstance(none).isFirst());
        }
        EXPECT_TRUE(SingleInstance(none).isFirst()) << "the lock goes with its holder";
    }
}

// Started with a session bus or without one, whichever came first keeps the other out: both take
// the lock, and a client without the bus learns from it that one runs.
TEST_F(SingleInstanceTest, WithAndWithoutABusTheLockKeepsASecondOneOutEitherWay) {
    if (!test::PrivateMessageBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    test::PrivateMessageBus bus(scratch.path());
    std::filesystem::create_directories(scratch / "runtime");
    scratch.exportAs("XDG_RUNTIME_DIR", "runtime");
    const QDBusConnection none(QStringLiteral("no bus"));
    const QDBusConnection withBus = bus.connect(QStringLiteral("with bus"));
    for (const bool firstHasBus : {false, true}) {
        SCOPED_TRACE(firstHasBus ? "first with a bus" : "first without one");
        EXPECT_FALSE(SingleInstance::isHeldElsewhere());
        {
            const SingleInstance running(firstHasBus ? withBus : none);
            EXPECT_TRUE(running.isFirst());
            EXPECT_TRUE(SingleInstance::isHeldElsewhere());
            EXPECT_FALSE(SingleInstance(firstHasBus ? none : withBus).isFirst());
        }
        EXPECT_FALSE(SingleInstance::isHeldElsewhere()) << "the lock goes with its holder";
    }
}

} // namespace
