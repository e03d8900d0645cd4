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

QDBusMessage registerCall(const QString& service) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(StatusNotifierItem::watcherService), QStringLiteral("/StatusNotifierWatcher"),
        QString::fromLatin1(StatusNotifierItem::watcherService), QStringLiteral("RegisterStatusNotifierItem"));
    call << service;
    return call;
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
                setRegistered(false);
                if (!owner.isEmpty()) sendRegistration(generation_);
            });
    if (bus_.interface()->isServiceRegistered(QString::fromLatin1(watcherService))) registerWithWatcher();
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
    setRegistered(reply.type() == QDBusMessage::ReplyMessage);
    if (!registered_) EQLog::trace("the tray refused TOLVO's icon: " + reply.errorName().toStdString());
}

void StatusNotifierItem::sendRegistration(int generation) {
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(registerCall(service_), registerTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        if (generation != generation_) return; // the watcher changed hands since
        if (!call->isError()) {
            setRegistered(true);
            return;
        }
        // A watcher that has just taken its name may not serve its object yet: ask again a few times.
        if (retries_++ < maxRetries) {
            QTimer::singleShot(retryDelayMs, this, [this, generation] {
                if (generation == generation_ && !registered_) sendRegistration(generation);
            });
            return;
        }
        EQLog::trace("the tray refused TOLVO's icon: " + call->error().name().toStdString());
    });
}

void StatusNotifierItem::setRegistered(bool registered) {
    if (registered == registered_) return;
    registered_ = registered;
    if (registered) EQLog::trace("tray icon registered with " + std::string(watcherService));
    emit registeredChanged(registered);
}

void StatusNotifierItem::setIcon(const QIcon& icon) {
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
