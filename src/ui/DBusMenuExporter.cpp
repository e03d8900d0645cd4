#include "ui/DBusMenuExporter.h"

#include <QAction>
#include <QActionGroup>
#include <QDBusMetaType>
#include <QEvent>
#include <QMenu>
#include <QTimer>

#include <functional>

namespace tolvo {

namespace {

// Qt marks a mnemonic with "&" ("&&" for the character itself), dbusmenu with "_" ("__").
QString dbusLabel(const QString& text) {
    QString label;
    label.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'&' && i + 1 < text.size()) {
            const QChar next = text.at(++i);
            label += next == u'&' ? QString(next) : QStringLiteral("_") + next;
        } else if (c == u'_') {
            label += QStringLiteral("__");
        } else {
            label += c;
        }
    }
    return label;
}

// Watches the menu (and its submenus) for actions coming and going.
class ActionListWatcher : public QObject {
public:
    ActionListWatcher(QObject* parent, std::function<void()> changed) : QObject(parent), changed_(std::move(changed)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ActionAdded || event->type() == QEvent::ActionRemoved) changed_();
        return false;
    }

private:
    std::function<void()> changed_;
};

} // namespace

DBusMenuExporter::DBusMenuExporter(QMenu& menu, QObject* parent) : QObject(parent), menu_(menu) {
    registerTypes();
    watcher_ = new ActionListWatcher(this, [this] {
        collect();
        scheduleLayoutUpdate();
    });
    collect();
}

void DBusMenuExporter::registerTypes() {
    qDBusRegisterMetaType<DBusMenuLayoutItem>();
    qDBusRegisterMetaType<DBusMenuItemProperties>();
    qDBusRegisterMetaType<QList<DBusMenuItemProperties>>();
    qDBusRegisterMetaType<DBusMenuEvent>();
    qDBusRegisterMetaType<QList<DBusMenuEvent>>();
}

void DBusMenuExporter::collect() {
    for (QAction* action : std::as_const(actions_)) disconnect(action, nullptr, this, nullptr);
    actions_.clear();
    walk(menu_);
}

void DBusMenuExporter::walk(QMenu& menu) {
    menu.removeEventFilter(watcher_);
    menu.installEventFilter(watcher_);
    for (QAction* action : menu.actions()) {
        actions_.append(action);
        connect(action, &QAction::changed, this, &DBusMenuExporter::scheduleLayoutUpdate);
        if (QMenu* sub = action->menu()) walk(*sub);
    }
}

int DBusMenuExporter::idOf(QAction* action) const {
    const qsizetype index = actions_.indexOf(action);
    return index < 0 ? -1 : static_cast<int>(index) + 1;
}

QAction* DBusMenuExporter::action(int id) const {
    if (id < 1 || id > actions_.size()) return nullptr;
    return actions_.at(id - 1);
}

void DBusMenuExporter::scheduleLayoutUpdate() {
    // Several actions change together (a refresh sets every check mark): one update for them all.
    if (updatePending_) return;
    updatePending_ = true;
    QTimer::singleShot(0, this, [this] {
        updatePending_ = false;
        emit LayoutUpdated(++revision_, 0);
    });
}

QVariantMap DBusMenuExporter::properties(QAction* action, const QStringList& names) const {
    QVariantMap all;
    if (!action) {
        all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else if (action->isSeparator()) {
        all.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        all.insert(QStringLiteral("label"), dbusLabel(action->text()));
        // A hidden action counts as disabled too; what it says is that it is hidden.
        if (action->isVisible() && !action->isEnabled()) all.insert(QStringLiteral("enabled"), false);
        if (action->isCheckable()) {
            const QActionGroup* group = action->actionGroup();
            all.insert(QStringLiteral("toggle-type"),
                       group && group->exclusionPolicy() != QActionGroup::ExclusionPolicy::None
                           ? QStringLiteral("radio")
                           : QStringLiteral("checkmark"));
            all.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
        }
        if (action->menu()) all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    }
    if (action && !action->isVisible()) all.insert(QStringLiteral("visible"), false);
    if (names.isEmpty()) return all;
    QVariantMap chosen;
    for (const QString& name : names)
        if (const auto it = all.constFind(name); it != all.constEnd()) chosen.insert(name, *it);
    return chosen;
}

DBusMenuLayoutItem DBusMenuExporter::entry(int id, QAction* action, int depth, const QStringList& names) const {
    DBusMenuLayoutItem item{id, properties(action, names), {}};
    QMenu* menu = action ? action->menu() : &menu_;
    if (!menu || depth == 0) return item;
    for (QAction* child : menu->actions()) {
        const int childId = idOf(child);
        if (childId > 0) item.children.append(entry(childId, child, depth < 0 ? depth : depth - 1, names));
    }
    return item;
}

DBusMenuLayoutItem DBusMenuExporter::layout(int parentId, int depth, const QStringList& names) const {
    return entry(parentId, action(parentId), depth, names);
}

uint DBusMenuExporter::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                                 tolvo::DBusMenuLayoutItem& item) {
    item = layout(parentId, recursionDepth, propertyNames);
    return revision_;
}

QList<tolvo::DBusMenuItemProperties> DBusMenuExporter::GetGroupProperties(const QList<int>& ids,
                                                                  const QStringList& propertyNames) {
    QList<DBusMenuItemProperties> result;
    for (const int id : ids)
        if (id == 0 || action(id)) result.append({id, properties(action(id), propertyNames)});
    return result;
}

QDBusVariant DBusMenuExporter::GetProperty(int id, const QString& name) {
    return QDBusVariant(properties(action(id), {name}).value(name));
}

void DBusMenuExporter::Event(int id, const QString& eventId, const QDBusVariant&, uint) {
    if (eventId == QLatin1String("opened") && id == 0) {
        emit menu_.aboutToShow();
        return;
    }
    if (eventId != QLatin1String("clicked")) return;
    QAction* chosen = action(id);
    if (!chosen || !chosen->isEnabled() || chosen->isSeparator() || chosen->menu()) return;
    // After the reply: what the entry does may end the program ("Quit TOLVO").
    QTimer::singleShot(0, chosen, &QAction::trigger);
}

QList<int> DBusMenuExporter::EventGroup(const QList<tolvo::DBusMenuEvent>& events) {
    QList<int> unknown;
    for (const DBusMenuEvent& event : events) {
        if (event.id != 0 && !action(event.id))
            unknown.append(event.id);
        else
            Event(event.id, event.eventId, event.data, event.timestamp);
    }
    return unknown;
}

bool DBusMenuExporter::AboutToShow(int id) {
    // The menu brings its entries up to date as it is about to show.
    if (id == 0) emit menu_.aboutToShow();
    return updatePending_;
}

QList<int> DBusMenuExporter::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
    QList<int> updates;
    for (const int id : ids) {
        if (id != 0 && !action(id))
            idErrors.append(id);
        else if (AboutToShow(id))
            updates.append(id);
    }
    return updates;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuLayoutItem& child : item.children) argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    item.children.clear();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        item.children.append(qdbus_cast<DBusMenuLayoutItem>(child.variant()));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event) {
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event) {
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

} // namespace tolvo
