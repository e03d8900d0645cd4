#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPoint>

class QDBusServiceWatcher;
class QMenu;

namespace tolvo {

class DBusMenuExporter;

// One rendering of an icon for the bus: (iiay), ARGB32 in network byte order.
struct StatusNotifierPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;
};
using StatusNotifierPixmaps = QList<StatusNotifierPixmap>;

// A tool tip for the bus: (sa(iiay)ss), icon name, pixmaps, title, description.
struct StatusNotifierToolTip {
    QString iconName;
    StatusNotifierPixmaps pixmaps;
    QString title;
    QString description;
};

// The tray icon where the desktop hosts StatusNotifierItems: the item and its menu on the session
// bus, registered with the org.kde.StatusNotifierWatcher whenever one appears (a host that starts
// after TOLVO, or starts again, shows the icon without TOLVO starting again). Activation keeps the
// position the host gives, which is where the icon is on screen.
class StatusNotifierItem : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(QList<tolvo::StatusNotifierPixmap> IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ emptyName)
    Q_PROPERTY(QList<tolvo::StatusNotifierPixmap> OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ emptyName)
    Q_PROPERTY(QList<tolvo::StatusNotifierPixmap> AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ emptyName)
    Q_PROPERTY(QString IconThemePath READ emptyName)
    Q_PROPERTY(tolvo::StatusNotifierToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menuPath)
public:
    static constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";

    // Puts the item and `menu` on `bus` and registers with the watcher if there is one; the call
    // waits for its answer, so `registered()` tells at once whether a host shows the item.
    StatusNotifierItem(QDBusConnection bus, QMenu& menu, QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    static void registerTypes();

    // Whether a watcher took the item and a host is there to show it.
    bool registered() const { return taken_ && hostPresent_; }
    // The item's bus name, as the watcher lists it: the connection's own unique name.
    QString serviceName() const { return service_; }

    void setIcon(const QIcon& icon);
    void setToolTip(const QString& text);

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QStringLiteral("tolvo"); }
    QString title() const { return QStringLiteral("TOLVO"); }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    // The themed icon's name where the icon has one (the host then follows the desktop's theme);
    // the pixmaps are for a host that cannot load it.
    QString iconName() const { return iconName_; }
    StatusNotifierPixmaps iconPixmap() const { return pixmaps_; }
    QString emptyName() const { return {}; }
    StatusNotifierPixmaps noPixmaps() const { return {}; }
    StatusNotifierToolTip toolTip() const { return {{}, {}, toolTip_, {}}; }
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menuPath() const;

public slots:
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void ContextMenu(int x, int y);
    void Scroll(int delta, const QString& orientation);

signals:
    // A click on the icon; `at` is where the host says it is, (0, 0) when it does not say.
    void activated(QPoint at);
    void registeredChanged(bool registered);

    void NewTitle();
    void NewIcon();
    void NewToolTip();
    void NewStatus(const QString& status);
    void NewMenu();

private slots:
    // The watcher's hosts came or went: asks whether one is left.
    void hostsChanged();

private:
    // With the watcher there at start: waits for its answer.
    void registerWithWatcher();
    // With one that came later: does not wait, and asks again while it cannot answer yet.
    void sendRegistration(int generation);
    // Asks whether the watcher has a host, then sets the state; `justTaken`: it took the item.
    void askForHost(bool justTaken);
    void setState(bool taken, bool hostPresent);

    QDBusConnection bus_;
    QMenu& menu_;
    QString service_;
    DBusMenuExporter* exporter_;
    QDBusServiceWatcher* watcher_;
    StatusNotifierPixmaps pixmaps_;
    QString iconName_;
    QString toolTip_;
    bool taken_ = false;       // by the present watcher
    bool hostPresent_ = true;  // as far as the watcher says
    int generation_ = 0; // counts the watcher's changes of owner
    int retries_ = 0;
};

QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierToolTip& toolTip);
const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierToolTip& toolTip);

} // namespace tolvo

Q_DECLARE_METATYPE(tolvo::StatusNotifierPixmap)
Q_DECLARE_METATYPE(tolvo::StatusNotifierToolTip)
