#pragma once

#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class QAction;
class QMenu;

namespace tolvo {

// One entry of a menu as the dbusmenu interface lays it out: (ia{sv}av), the children being
// variants holding entries of the same kind.
struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};

// An entry's properties in a group read: (ia{sv}).
struct DBusMenuItemProperties {
    int id = 0;
    QVariantMap properties;
};

// One event of a group: (isvu).
struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

// A menu on the session bus under the com.canonical.dbusmenu interface, as tray hosts that read an
// item's menu expect: its actions (and those of its submenus) with their labels, check marks,
// enabled and visible states, kept current by a layout update whenever an action changes.
// Choosing an entry in the host triggers its action here. Entry ids are the actions' places in a
// walk of the menu, 0 being the menu itself; the menu's actions are fixed once it is built.
class DBusMenuExporter : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    explicit DBusMenuExporter(QMenu& menu, QObject* parent = nullptr);

    static void registerTypes();

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

    // The entry `parentId` laid out `depth` levels down (-1: all of them), with only `names` of the
    // properties (all when empty).
    DBusMenuLayoutItem layout(int parentId, int depth, const QStringList& names) const;
    // The action behind an entry, null for the menu itself and for ids that name nothing.
    QAction* action(int id) const;

public slots:
    // Types in these signatures are spelled in full: the bus finds them by the names written here.
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   tolvo::DBusMenuLayoutItem& layout);
    QList<tolvo::DBusMenuItemProperties> GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    QList<int> EventGroup(const QList<tolvo::DBusMenuEvent>& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

signals:
    // Every change is announced as a new layout of the whole menu: hosts read it again.
    void LayoutUpdated(uint revision, int parent);

private:
    QVariantMap properties(QAction* action, const QStringList& names) const;
    DBusMenuLayoutItem entry(int id, QAction* action, int depth, const QStringList& names) const;
    int idOf(QAction* action) const;
    void collect();
    void walk(QMenu& menu);
    void scheduleLayoutUpdate();

    QMenu& menu_;
    QObject* watcher_; // of the actions coming and going
    QList<QAction*> actions_; // entry id - 1
    uint revision_ = 1;
    bool updatePending_ = false;
};

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event);

} // namespace tolvo

Q_DECLARE_METATYPE(tolvo::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(tolvo::DBusMenuItemProperties)
Q_DECLARE_METATYPE(tolvo::DBusMenuEvent)
