#include "ui/StatusNotifierItem.h"

#include "diagnostics/EQLog.h"
#include "ui/DBusMenuExporter.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QMenu>
#include <QTimer>
#include <QtEndian>

namespace tolvo {

namespace {

const QString itemPath = QStringLiteral("/StatusNotifierItem");
const QString menuObjectPath = QStringLiteral("/MenuBar");
constexpr int registerTimeoutMs = 2000;
constexpr int maxRetries = 10;
constexpr int retryDelayMs = 200;

const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

QDBusMessage registerCall(const QString& service) {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(StatusNotifierItem::watcherService),
                                                       watcherPath, QString::fromLatin1(StatusNotifierItem::watcherService),
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << service;
    return call;
}

QDBusMessage hostQuery() {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(StatusNotifierItem::watcherService),
                                                       watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << QString::fromLatin1(StatusNotifierItem::watcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
    return call;
}

// A watcher that does not say counts as having a host: a tray that works is not hidden on a guess.
bool hostIn(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage) return true;
    return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
}

} // namespace

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QMenu& menu, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), menu_(menu),
      service_(bus_.baseService()),
      exporter_(new DBusMenuExporter(menu, this)),
      watcher_(new QDBusServiceWatcher(QString::fromLatin1(watcherService), bus_,
                                       QDBusServiceWatcher::WatchForOwnerChange, this)) {
    registerTypes();
    if (!bus_.isConnected()) return;
    if (!bus_.registerObject(itemPath, this, QDBusConnection::ExportAllContents) ||
        !bus_.registerObject(menuObjectPath, exporter_, QDBusConnection::ExportAllContents)) {
        EQLog::trace("cannot put the tray item on the session bus: " + bus_.lastError().message().toStdString());
        return;
    }
    // Whoever owns the watcher's name now (a host starting, or starting again) learns of the item.
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                ++generation_;
                retries_ = 0;
                setState(false, hostPresent_);
                if (!owner.isEmpty()) sendRegistration(generation_);
            });
    // A watcher may run with no host that shows its items (a service of another desktop that
    // something started): the item counts as shown only while one is there.
    const QString watcher = QString::fromLatin1(watcherService);
    bus_.connect(watcher, watcherPath, watcher, QStringLiteral("StatusNotifierHostRegistered"), this,
                 SLOT(hostsChanged()));
    bus_.connect(watcher, watcherPath, watcher, QStringLiteral("StatusNotifierHostUnregistered"), this,
                 SLOT(hostsChanged()));
    if (bus_.interface()->isServiceRegistered(watcher)) registerWithWatcher();
}

StatusNotifierItem::~StatusNotifierItem() {
    if (!bus_.isConnected()) return;
    bus_.unregisterObject(menuObjectPath);
    bus_.unregisterObject(itemPath);
}

void StatusNotifierItem::registerTypes() {
    DBusMenuExporter::registerTypes();
    qDBusRegisterMetaType<StatusNotifierPixmap>();
    qDBusRegisterMetaType<StatusNotifierPixmaps>();
    qDBusRegisterMetaType<StatusNotifierToolTip>();
}

void StatusNotifierItem::registerWithWatcher() {
    const QDBusMessage reply = bus_.call(registerCall(service_), QDBus::Block, registerTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        EQLog::trace("the tray refused TOLVO's icon: " + reply.errorName().toStdString());
        return;
    }
    setState(true, hostIn(bus_.call(hostQuery(), QDBus::Block, registerTimeoutMs)));
}

void StatusNotifierItem::hostsChanged() { askForHost(false); }

void StatusNotifierItem::askForHost(bool justTaken) {
    const int generation = generation_;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(hostQuery(), registerTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, generation, justTaken](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                if (generation == generation_) setState(justTaken || taken_, hostIn(call->reply()));
            });
}

void StatusNotifierItem::sendRegistration(int generation) {
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(registerCall(service_), registerTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        if (generation != generation_) return; // the watcher changed hands since
        if (!call->isError()) {
            askForHost(true);
            return;
        }
        // A watcher that has just taken its name may not serve its object yet: ask again a few times.
        if (retries_++ < maxRetries) {
            QTimer::singleShot(retryDelayMs, this, [this, generation] {
                if (generation == generation_ && !taken_) sendRegistration(generation);
            });
            return;
        }
        EQLog::trace("the tray refused TOLVO's icon: " + call->error().name().toStdString());
    });
}

void StatusNotifierItem::setState(bool taken, bool hostPresent) {
    const bool was = registered();
    taken_ = taken;
    hostPresent_ = hostPresent;
    if (registered() == was) return;
    if (registered()) EQLog::trace("tray icon registered with " + std::string(watcherService));
    emit registeredChanged(registered());
}

void StatusNotifierItem::setIcon(const QIcon& icon) {
    iconName_ = icon.name();
    pixmaps_.clear();
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) continue;
        StatusNotifierPixmap pixmap{image.width(), image.height(), {}};
        pixmap.argb.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
        auto* out = reinterpret_cast<quint32*>(pixmap.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) *out++ = qToBigEndian(row[x]);
        }
        pixmaps_.append(std::move(pixmap));
    }
    emit NewIcon();
}

void StatusNotifierItem::setToolTip(const QString& text) {
    toolTip_ = text;
    emit NewToolTip();
}

QDBusObjectPath StatusNotifierItem::menuPath() const { return QDBusObjectPath(menuObjectPath); }

void StatusNotifierItem::Activate(int x, int y) { emit activated(QPoint(x, y)); }

void StatusNotifierItem::SecondaryActivate(int x, int y) { emit activated(QPoint(x, y)); }

void StatusNotifierItem::ContextMenu(int x, int y) {
    // For hosts that leave the menu to the item instead of reading it over the bus.
    emit menu_.aboutToShow();
    menu_.popup(QPoint(x, y));
}

void StatusNotifierItem::Scroll(int, const QString&) {}

QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierPixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.argb;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierPixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.argb;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierToolTip& toolTip) {
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.description;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierToolTip& toolTip) {
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.description;
    argument.endStructure();
    return argument;
}

} // namespace tolvo
