#include "ui/DBusMenuExporter.h"
#include "ui/StatusNotifierItem.h"
#include "ui/WaveformIcon.h"

#include "PrivateMessageBus.h"
#include "ScratchDirectory.h"
#include "UiTest.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>

#include <functional>
#include <optional>

using namespace tolvo;

namespace {

bool pumpUntil(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A menu with one of each kind of entry a tray menu has.
struct SampleMenu {
    QMenu menu;
    QAction* open = menu.addAction(QStringLiteral("&Open TOLVO"));
    QAction* separator = menu.addSeparator();
    QAction* power = menu.addAction(QStringLiteral("Equalizer On"));
    QAction* bypass = menu.addAction(QStringLiteral("A/B_Bypass"));
    QActionGroup group{&menu};
    QAction* rock = menu.addAction(QStringLiteral("Rock"));
    QAction* disabled = menu.addAction(QStringLiteral("Later"));
    QMenu* more = menu.addMenu(QStringLiteral("More"));
    QAction* inner = more->addAction(QStringLiteral("Inner"));

    SampleMenu() {
        power->setCheckable(true);
        power->setChecked(true);
        bypass->setCheckable(true);
        bypass->setVisible(false);
        group.setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
        rock->setCheckable(true);
        group.addAction(rock);
        disabled->setEnabled(false);
    }
};

// org.kde.StatusNotifierWatcher as hosts run it: it notes who registers, and says whether a host
// is there.
class FakeWatcher : public QDBusVirtualObject {
public:
    QStringList registered;
    bool host = true;
    int hostQueries = 0;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == QLatin1String("Get") &&
            message.arguments().value(1).toString() == QLatin1String("IsStatusNotifierHostRegistered")) {
            ++hostQueries;
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(host))));
            return true;
        }
        if (message.member() != QLatin1String("RegisterStatusNotifierItem")) return false;
        registered << message.arguments().value(0).toString();
        connection.send(message.createReply());
        return true;
    }
};

} // namespace

class DBusMenuExporterTest : public test::UiTest {};

TEST_F(DBusMenuExporterTest, LaysTheMenuOutWithEachEntrysState) {
    SampleMenu sample;
    DBusMenuExporter exporter(sample.menu);
    const DBusMenuLayoutItem root = exporter.layout(0, -1, {});
    EXPECT_EQ(root.id, 0);
    EXPECT_EQ(root.properties.value("children-display"), "submenu");
    ASSERT_EQ(root.children.size(), 7);

    struct Expected {
        QAction* action;
        QVariantMap properties;
    };
    const QList<Expected> expected{
        {sample.open, {{"label", "_Open TOLVO"}}},
        {sample.separator, {{"type", "separator"}}},
        {sample.power, {{"label", "Equalizer On"}, {"toggle-type", "checkmark"}, {"toggle-state", 1}}},
        {sample.bypass,
         {{"label", "A/B__Bypass"}, {"toggle-type", "checkmark"}, {"toggle-state", 0}, {"visible", false}}},
        {sample.rock, {{"label", "Rock"}, {"toggle-type", "radio"}, {"toggle-state", 0}}},
        {sample.disabled, {{"label", "Later"}, {"enabled", false}}},
        {sample.more->menuAction(), {{"label", "More"}, {"children-display", "submenu"}}},
    };
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const DBusMenuLayoutItem& entry = root.children.at(i);
        SCOPED_TRACE(expected[i].action->text().toStdString());
        EXPECT_EQ(exporter.action(entry.id), expected[i].action);
        EXPECT_EQ(entry.properties, expected[i].properties);
    }
    ASSERT_EQ(root.children.last().children.size(), 1);
    EXPECT_EQ(exporter.action(root.children.last().children.first().id), sample.inner);

    // One level only, and only the properties asked for.
    const DBusMenuLayoutItem shallow = exporter.layout(0, 1, {QStringLiteral("label")});
    EXPECT_TRUE(shallow.children.last().children.isEmpty());
    EXPECT_EQ(shallow.children.at(2).properties, (QVariantMap{{"label", "Equalizer On"}}));
    EXPECT_TRUE(shallow.children.at(1).properties.isEmpty());

    EXPECT_EQ(QDBusMetaType::typeToSignature(QMetaType::fromType<DBusMenuLayoutItem>()), QByteArray("(ia{sv}av)"));
}

TEST_F(DBusMenuExporterTest, AClickTriggersTheEntryAfterTheReplyAndChangesComeAsOneLayoutUpdate) {
    SampleMenu sample;
    DBusMenuExporter exporter(sample.menu);
    QSignalSpy opened(sample.open, &QAction::triggered);
    QSignalSpy later(sample.disabled, &QAction::triggered);
    QSignalSpy updates(&exporter, &DBusMenuExporter::LayoutUpdated);
    const int openId = exporter.layout(0, -1, {}).children.at(0).id;
    const int disabledId = exporter.layout(0, -1, {}).children.at(5).id;

    exporter.Event(openId, QStringLiteral("clicked"), QDBusVariant(0), 0);
    EXPECT_EQ(opened.count(), 0) << "what an entry does may end the program before the host has its reply";
    exporter.Event(disabledId, QStringLiteral("clicked"), QDBusVariant(0), 0);
    exporter.Event(9999, QStringLiteral("clicked"), QDBusVariant(0), 0);
    ASSERT_TRUE(pumpUntil([&] { return opened.count() == 1; }));
    EXPECT_EQ(later.count(), 0);

    updates.clear();
    sample.power->setChecked(false);
    sample.bypass->setVisible(true);
    sample.rock->setChecked(true);
    ASSERT_TRUE(pumpUntil([&] { return updates.count() > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(updates.count(), 1);
    const DBusMenuLayoutItem now = exporter.layout(0, -1, {});
    EXPECT_EQ(now.children.at(2).properties.value("toggle-state"), 0);
    EXPECT_FALSE(now.children.at(3).properties.contains("visible"));

    // An entry added later is laid out too.
    QAction* added = sample.menu.addAction(QStringLiteral("Added"));
    ASSERT_TRUE(pumpUntil([&] { return updates.count() == 2; }));
    const DBusMenuLayoutItem grown = exporter.layout(0, -1, {});
    ASSERT_EQ(grown.children.size(), 8);
    EXPECT_EQ(exporter.action(grown.children.last().id), added);
}

class StatusNotifierItemTest : public test::UiTest {
protected:
    void SetUp() override {
        if (!test::PrivateMessageBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        bus.emplace(scratch.path());
        app = bus->connect(QStringLiteral("app"));
        host = bus->connect(QStringLiteral("host"));
    }
    void TearDown() override { bus.reset(); }

    void watcherComes(bool objectLate = false) {
        const auto serve = [this] { host.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher); };
        if (!objectLate) serve();
        ASSERT_TRUE(host.registerService(QString::fromLatin1(StatusNotifierItem::watcherService)));
        if (objectLate) QTimer::singleShot(300, serve);
    }
    void watcherGoes() {
        host.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        ASSERT_TRUE(host.unregisterService(QString::fromLatin1(StatusNotifierItem::watcherService)));
    }
    QDBusMessage callItem(const QString& path, const QString& interface, const QString& method,
                          const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(app.baseService(), path, interface, method);
        message.setArguments(arguments);
        QDBusPendingCall pending = host.asyncCall(message);
        EXPECT_TRUE(pumpUntil([&] { return pending.isFinished(); }));
        return pending.reply();
    }

    test::ScratchDirectory scratch{"sni"};
    std::optional<test::PrivateMessageBus> bus;
    QDBusConnection app{QStringLiteral("none")};
    QDBusConnection host{QStringLiteral("none")};
    FakeWatcher watcher;
};

// (A watcher there at start is waited for; in this process it could not answer meanwhile: the
// desktop tests show that start.)
TEST_F(StatusNotifierItemTest, RegistersWithEveryWatcherThatComesEvenOneThatServesItsObjectLate) {
    SampleMenu sample;
    StatusNotifierItem item(app, sample.menu);
    EXPECT_FALSE(item.registered());
    watcherComes();
    ASSERT_TRUE(pumpUntil([&] { return item.registered(); }));
    EXPECT_EQ(watcher.registered, QStringList{app.baseService()});

    watcherGoes();
    ASSERT_TRUE(pumpUntil([&] { return !item.registered(); }));
    watcherComes(true); // a host starting again
    ASSERT_TRUE(pumpUntil([&] { return item.registered(); }));
    EXPECT_EQ(watcher.registered, (QStringList{app.baseService(), app.baseService()}));
}

TEST_F(StatusNotifierItemTest, AWatcherWithNoHostDoesNotCountUntilAHostComes) {
    SampleMenu sample;
    StatusNotifierItem item(app, sample.menu);
    watcher.host = false;
    watcherComes();
    ASSERT_TRUE(pumpUntil([&] { return watcher.hostQueries > 0; }));
    const QDeadlineTimer settled(300); // for the answer to arrive, were it to count
    while (!settled.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(item.registered()) << "nothing shows the icon";

    watcher.host = true;
    host.send(QDBusMessage::createSignal(QStringLiteral("/StatusNotifierWatcher"),
                                         QString::fromLatin1(StatusNotifierItem::watcherService),
                                         QStringLiteral("StatusNotifierHostRegistered")));
    ASSERT_TRUE(pumpUntil([&] { return item.registered(); }));
    watcher.host = false;
    host.send(QDBusMessage::createSignal(QStringLiteral("/StatusNotifierWatcher"),
                                         QString::fromLatin1(StatusNotifierItem::watcherService),
                                         QStringLiteral("StatusNotifierHostUnregistered")));
    ASSERT_TRUE(pumpUntil([&] { return !item.registered(); }));
}

TEST_F(StatusNotifierItemTest, ServesTheIconTheMenuAndActivationOverTheBus) {
    SampleMenu sample;
    StatusNotifierItem item(app, sample.menu);
    EXPECT_FALSE(item.registered());
    item.setIcon(WaveformIcon::icon(false));
    QSignalSpy activated(&item, &StatusNotifierItem::activated);

    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    const QString sni = QStringLiteral("org.kde.StatusNotifierItem");
    const auto property = [&](const char* name) {
        const QDBusMessage reply =
            callItem(QStringLiteral("/StatusNotifierItem"), properties, QStringLiteral("Get"), {sni, QString(name)});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << name << ": " << reply.errorMessage().toStdString();
        return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant();
    };
    EXPECT_EQ(property("Title"), "TOLVO");
    EXPECT_EQ(qvariant_cast<QDBusObjectPath>(property("Menu")).path(), "/MenuBar");
    const auto pixmaps = qdbus_cast<StatusNotifierPixmaps>(property("IconPixmap"));
    ASSERT_FALSE(pixmaps.isEmpty());
    EXPECT_EQ(pixmaps.first().argb.size(), pixmaps.first().width * pixmaps.first().height * 4);
    // Network byte order: alpha, red, green, blue, whatever the machine's order.
    const StatusNotifierPixmap& big = pixmaps.last();
    const QImage drawn = WaveformIcon::icon(false).pixmap(big.width, big.height).toImage().convertToFormat(QImage::Format_ARGB32);
    bool sawOpaque = false;
    for (int i = 0; i < big.width * big.height && !sawOpaque; ++i) {
        const QRgb pixel = drawn.pixel(i % big.width, i / big.width);
        if (qAlpha(pixel) != 255) continue;
        sawOpaque = true;
        const auto byte = [&](int k) { return static_cast<unsigned char>(big.argb.at(i * 4 + k)); };
        EXPECT_EQ(byte(0), 255);
        EXPECT_EQ(byte(1), qRed(pixel));
        EXPECT_EQ(byte(2), qGreen(pixel));
        EXPECT_EQ(byte(3), qBlue(pixel));
    }
    EXPECT_TRUE(sawOpaque);

    const QDBusMessage layout = callItem(QStringLiteral("/MenuBar"), QStringLiteral("com.canonical.dbusmenu"),
                                         QStringLiteral("GetLayout"), {0, -1, QStringList()});
    ASSERT_EQ(layout.type(), QDBusMessage::ReplyMessage) << layout.errorMessage().toStdString();
    const auto root = qdbus_cast<DBusMenuLayoutItem>(layout.arguments().value(1));
    ASSERT_EQ(root.children.size(), 7);
    EXPECT_EQ(root.children.first().properties.value("label"), "_Open TOLVO");

    EXPECT_EQ(callItem(QStringLiteral("/StatusNotifierItem"), sni, QStringLiteral("Activate"), {1210, 16}).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(pumpUntil([&] { return activated.count() == 1; }));
    EXPECT_EQ(activated.first().first().toPoint(), QPoint(1210, 16));
}
