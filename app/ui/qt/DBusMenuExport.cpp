/*
 * Answers a panel's D-Bus calls about a flat QMenu and signals the panel when entries change. Ids
 * from the bus are turned into QActions by entry(), and properties() reads the action's present
 * state, so replies come from the live menu and not from a cache. lastSent_ serves as the baseline
 * that sendChanges() compares against, and its length is the number of entries the handlers
 * accept. Changes take the path QAction::changed, one queued sendChanges(), then the signals;
 * clicks take the path handleMessage(), then a queued trigger of the action. The stream operators
 * fix the wire types, so they, the metatype registrations and the introspection text have to
 * agree.
 */
#include "ui/qt/DBusMenuExport.h"

#include <QAction>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QMenu>
#include <QStringList>

namespace relay {
namespace {

// Used both to recognise incoming calls and to address outgoing signals; the introspection text
// spells the same name out again and must be changed along with it.
const QString kInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// A layout node (ia{sv}av): an entry, its properties and its children, each in a variant.
struct MenuLayout {
    // Stays 0 for the menu itself; entries count from 1.
    int id = 0;
    QVariantMap properties;
    // A vector of the type being defined is allowed here because std::vector accepts an incomplete
    // element type since C++17.
    std::vector<MenuLayout> children;
};

// Entries with their properties, a(ia{sv}).
struct EntryProperties {
    std::vector<std::pair<int, QVariantMap>> entries;
};

// Entries with the names of the properties they no longer have, a(ias).
struct RemovedProperties {
    std::vector<std::pair<int, QStringList>> entries;
};

// Writes the fields in signature order: i, a{sv}, then av. A child is wrapped in a QDBusVariant
// because the array's element type is v, not the structure itself; marshalling that variant comes
// back to this operator for the child, which is how nesting works.
QDBusArgument& operator<<(QDBusArgument& argument, const MenuLayout& layout) {
    argument.beginStructure();
    argument << layout.id << layout.properties;
    // The element type is given up front because an array without children still needs its
    // signature on the wire.
    argument.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const auto& child : layout.children) {
        argument << QDBusVariant(QVariant::fromValue(child));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

// Each pair is written as a structure by hand; the type passed to beginArray must describe that
// same structure, (ia{sv}), or the declared signature and the contents part ways.
QDBusArgument& operator<<(QDBusArgument& argument, const EntryProperties& list) {
    argument.beginArray(QMetaType::fromType<std::pair<int, QVariantMap>>());
    for (const auto& [id, properties] : list.entries) {
        argument.beginStructure();
        argument << id << properties;
        argument.endStructure();
    }
    argument.endArray();
    return argument;
}

// Built like the list above, with (ias) elements: entry 2 losing its "enabled" property goes out
// as (2, ["enabled"]).
QDBusArgument& operator<<(QDBusArgument& argument, const RemovedProperties& list) {
    argument.beginArray(QMetaType::fromType<std::pair<int, QStringList>>());
    for (const auto& [id, names] : list.entries) {
        argument.beginStructure();
        argument << id << names;
        argument.endStructure();
    }
    argument.endArray();
    return argument;
}

// Only ever sent: a panel never sends these back.
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuLayout&) {
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, EntryProperties&) {
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, RemovedProperties&) {
    return argument;
}

// Qt marks a mnemonic with '&' and a literal '&' with "&&"; dbusmenu marks it with '_' and a
// literal '_' with "__".
QString dbusLabel(const QString& text) {
    QString label;
    label.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('&')) {
            // The length test comes first so that a '&' at the very end never reads past the text.
            // Pairs are taken from the left: "&&&x" gives "&_x".
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
                label += QLatin1Char('&');
                // Skips the second half of the pair, which would otherwise be read as a mnemonic
                // of its own.
                ++i;
            } else {
                label += QLatin1Char('_');
            }
        } else if (c == QLatin1Char('_')) {
            label += QStringLiteral("__");
        } else {
            label += c;
        }
    }
    return label;
}

// Narrows a property map to the names a panel asked for. An empty list means no restriction, and a
// name the entry does not have is left out without an error, which tells the panel that the
// default applies.
QVariantMap filtered(const QVariantMap& properties, const QStringList& names) {
    if (names.isEmpty()) {
        return properties;
    }
    QVariantMap out;
    for (const auto& name : names) {
        if (auto it = properties.find(name); it != properties.end()) {
            out.insert(name, *it);
        }
    }
    return out;
}

} // namespace
} // namespace relay

// These stand outside the namespace because the macro specialises a Qt template at global scope,
// and they come before the QVariant::fromValue calls that wrap the types further down.
Q_DECLARE_METATYPE(relay::MenuLayout)
Q_DECLARE_METATYPE(relay::EntryProperties)
Q_DECLARE_METATYPE(relay::RemovedProperties)

namespace relay {
namespace {

// The pair types only name the element signatures of the arrays above.
using EntryPair = std::pair<int, QVariantMap>;
using RemovedPair = std::pair<int, QStringList>;

} // namespace

// Registers the wire types, records the starting properties as the baseline, connects to each
// action and puts the object on the bus last, so that the first call from a panel finds lastSent_
// complete.
DBusMenuExport::DBusMenuExport(QDBusConnection bus, QString path, QMenu& menu)
    : bus_(std::move(bus)), path_(std::move(path)), menu_(menu) {
    // The pairs need registering too: beginArray looks up an element's signature through its
    // registered type.
    qDBusRegisterMetaType<EntryPair>();
    qDBusRegisterMetaType<RemovedPair>();
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<EntryProperties>();
    qDBusRegisterMetaType<RemovedProperties>();
    const auto actions = menu_.actions();
    for (int id = 1; id <= actions.size(); ++id) {
        // Index id - 1 belongs to entry id, here and in sendChanges(). The baseline is what a
        // panel reads at its first GetLayout, so nothing is signalled for the starting state.
        lastSent_.push_back(properties(id));
        connect(actions[id - 1], &QAction::changed, this, [this] {
            // One entry's text and state change together: tell them in one message.
            if (!changesPending_) {
                // Set before queuing, so that further changes in the same turn of the event loop,
                // from this entry or another, join the waiting call. Three setters run in a row
                // lead to one sendChanges().
                changesPending_ = true;
                QMetaObject::invokeMethod(
                    this, [this] { sendChanges(); }, Qt::QueuedConnection);
            }
        });
    }
    registered_ = bus_.registerVirtualObject(path_, this);
}

DBusMenuExport::~DBusMenuExport() {
    // Without this test, a failed registration would end in unregistering an object that someone
    // else holds at the same path.
    if (registered_) {
        bus_.unregisterObject(path_);
    }
}

// Ids arrive from the bus unchecked, so both ends are tested here: with five entries, 1 to 5 name
// an action, while 0, -1 and 6 give null.
QAction* DBusMenuExport::entry(int id) const {
    const auto actions = menu_.actions();
    return id >= 1 && id <= actions.size() ? actions[id - 1] : nullptr;
}

// Builds the map afresh from the action. An id that names nothing gives an empty map, and an
// enabled, visible, ordinary entry gives its label alone; the readers of this map must treat an
// absent key as the default.
QVariantMap DBusMenuExport::properties(int id) const {
    QVariantMap out;
    if (id == 0) {
        out.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        return out;
    }
    const QAction* action = entry(id);
    if (action == nullptr) {
        return out;
    }
    // Defaults (enabled, shown, a standard entry) are left out, as the protocol asks.
    if (action->isSeparator()) {
        out.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        out.insert(QStringLiteral("label"), dbusLabel(action->text()));
    }
    if (!action->isEnabled()) {
        out.insert(QStringLiteral("enabled"), false);
    }
    if (!action->isVisible()) {
        out.insert(QStringLiteral("visible"), false);
    }
    return out;
}

// Compares each entry with what was last sent and gathers the differences into one signal.
// Example: an entry that becomes enabled goes from {label, enabled: false} to {label}; the new map
// goes into the updated list and "enabled" into the removed list, because an absent key alone
// would not tell the panel to drop the old value.
void DBusMenuExport::sendChanges() {
    // Cleared before the entries are read, so that a change arriving from here on queues a new
    // round.
    changesPending_ = false;
    EntryProperties updated;
    RemovedProperties removed;
    bool layoutChanged = false;
    for (int id = 1; id <= static_cast<int>(lastSent_.size()); ++id) {
        const QVariantMap now = properties(id);
        QVariantMap& before = lastSent_[static_cast<std::size_t>(id - 1)];
        if (now == before) {
            continue;
        }
        QStringList gone;
        for (auto it = before.begin(); it != before.end(); ++it) {
            if (!now.contains(it.key())) {
                gone << it.key();
            }
        }
        // "visible" is in the map just when it is false, so the lookup falls back to true on both
        // sides; a direct comparison of the stored values would miss the step between absent and
        // false.
        layoutChanged = layoutChanged || now.value(QStringLiteral("visible"), true) !=
                                             before.value(QStringLiteral("visible"), true);
        // Carries the entry's complete map, not just the keys that differ.
        updated.entries.emplace_back(id, now);
        if (!gone.isEmpty()) {
            removed.entries.emplace_back(id, gone);
        }
        // The baseline moves on even if nothing can be sent below, so it follows the menu whether
        // or not the path was registered.
        before = now;
    }
    if (!registered_ || updated.entries.empty()) {
        return;
    }
    QDBusMessage signal =
        QDBusMessage::createSignal(path_, kInterface, QStringLiteral("ItemsPropertiesUpdated"));
    // Both arguments are sent even when the removed list is empty, since the signal's signature
    // has two.
    signal << QVariant::fromValue(updated) << QVariant::fromValue(removed);
    bus_.send(signal);
    if (layoutChanged) {
        // Some panels build the menu from the layout alone and rebuild it only when told.
        QDBusMessage layout =
            QDBusMessage::createSignal(path_, kInterface, QStringLiteral("LayoutUpdated"));
        // The number is raised before it is sent, and GetLayout answers with the same counter: the
        // first entry to be hidden announces revision 2. The closing 0 names the whole menu as the
        // part to be read again.
        layout << ++revision_ << 0;
        bus_.send(layout);
    }
}

// Sorts a call by interface first and by member second. A true result means that a reply or an
// error went out; false leaves the message to Qt as not handled here.
bool DBusMenuExport::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    const QString member = message.member();
    const QVariantList args = message.arguments();
    const auto answer = [&](const QVariantList& values) {
        return connection.send(message.createReply(values));
    };
    const auto unknownEntry = [&](int id) {
        return connection.send(message.createErrorReply(
            QDBusError::InvalidArgs, QStringLiteral("No menu entry %1").arg(id)));
    };
    // A virtual object gets the standard property calls as plain messages, so they are answered by
    // hand from a fixed table.
    if (message.interface() == kProperties) {
        // The version is written as unsigned so that it travels as type u, as introspect()
        // declares it; a plain 3 would go out as i.
        const QVariantMap all{{QStringLiteral("Version"), 3u},
                              {QStringLiteral("TextDirection"), QStringLiteral("ltr")},
                              {QStringLiteral("Status"), QStringLiteral("normal")},
                              {QStringLiteral("IconThemePath"), QStringList()}};
        if (member == QStringLiteral("GetAll")) {
            return answer({all});
        }
        // Argument 0 of Get is the interface name, so the property name is argument 1.
        // QList::value gives an empty QVariant if the argument is missing, and the call then ends
        // in the error reply.
        const QString name = args.value(1).toString();
        if (member == QStringLiteral("Get") && all.contains(name)) {
            return answer({QVariant::fromValue(QDBusVariant(all.value(name)))});
        }
        return connection.send(message.createErrorReply(
            QDBusError::InvalidArgs, QStringLiteral("No property %1").arg(name)));
    }
    // D-Bus allows a method call without an interface, so an empty one is accepted and matched by
    // member name alone.
    if (message.interface() != kInterface && !message.interface().isEmpty()) {
        return false;
    }
    const int entryCount = static_cast<int>(lastSent_.size());
    if (member == QStringLiteral("GetLayout")) {
        const int parent = args.value(0).toInt();
        const int depth = args.value(1).toInt();
        const QStringList names = args.value(2).toStringList();
        if (parent < 0 || parent > entryCount) {
            return unknownEntry(parent);
        }
        MenuLayout layout{parent, filtered(properties(parent), names), {}};
        // The menu has one level, so a depth of 1 and a depth of -1 give the same answer: the
        // entries as children. Depth 0, or a parent that is itself an entry, gives the node
        // without children.
        if (parent == 0 && depth != 0) {
            for (int id = 1; id <= entryCount; ++id) {
                layout.children.push_back({id, filtered(properties(id), names), {}});
            }
        }
        return answer({revision_, QVariant::fromValue(layout)});
    }
    if (member == QStringLiteral("GetGroupProperties")) {
        const QList<int> ids = qdbus_cast<QList<int>>(args.value(0));
        const QStringList names = args.value(1).toStringList();
        EntryProperties list;
        // Goes through its own ids, not the requested ones, so unknown ids drop out and repeated
        // ones are answered once: a request for [3, 99, 3] on five entries returns entry 3 alone.
        // An empty request returns the menu node and the entries.
        for (int id = 0; id <= entryCount; ++id) {
            if (ids.isEmpty() || ids.contains(id)) {
                list.entries.emplace_back(id, filtered(properties(id), names));
            }
        }
        return answer({QVariant::fromValue(list)});
    }
    if (member == QStringLiteral("GetProperty")) {
        const int id = args.value(0).toInt();
        const QVariantMap all = properties(id);
        const QString name = args.value(1).toString();
        if (id < 0 || id > entryCount || !all.contains(name)) {
            return unknownEntry(id);
        }
        return answer({QVariant::fromValue(QDBusVariant(all.value(name)))});
    }
    // Tells whether the id names an entry, not whether something was triggered: other events, and
    // clicks on a disabled, hidden or separator entry, are accepted without effect.
    const auto click = [this](int id, const QString& event) {
        QAction* action = entry(id);
        if (action == nullptr) {
            return false;
        }
        if (event == QStringLiteral("clicked") && action->isEnabled() && action->isVisible() &&
            !action->isSeparator()) {
            // After the answer: the action may open windows or end the program.
            QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
        }
        return true;
    };
    if (member == QStringLiteral("Event")) {
        const int id = args.value(0).toInt();
        // Id 0 is the menu itself, which has no action, so its events are acknowledged without a
        // lookup.
        if (id != 0 && !click(id, args.value(1).toString())) {
            return unknownEntry(id);
        }
        return answer({});
    }
    if (member == QStringLiteral("EventGroup")) {
        QList<int> errors;
        const QDBusArgument events = args.value(0).value<QDBusArgument>();
        // The array arrives still marshalled and has to be read in order. The data and timestamp
        // are extracted although nothing uses them, because the reader must pass them to reach the
        // end of the structure.
        events.beginArray();
        while (!events.atEnd()) {
            int id = 0;
            QString event;
            QDBusVariant data;
            uint timestamp = 0;
            events.beginStructure();
            events >> id >> event >> data >> timestamp;
            events.endStructure();
            // An unknown id is collected and the loop goes on, so one bad event does not hold back
            // the clicks that follow it.
            if (id != 0 && !click(id, event)) {
                errors << id;
            }
        }
        events.endArray();
        return answer({QVariant::fromValue(errors)});
    }
    if (member == QStringLiteral("AboutToShow")) {
        // The entries are always up to date.
        return answer({false});
    }
    if (member == QStringLiteral("AboutToShowGroup")) {
        return answer({QVariant::fromValue(QList<int>()), QVariant::fromValue(QList<int>())});
    }
    return false;
}

// The same text serves whatever path is asked for. It is written by hand, so the signatures here
// must be kept in step with the stream operators and with the replies in handleMessage(): a(ias),
// for example, is what RemovedProperties writes.
QString DBusMenuExport::introspect(const QString&) const {
    return QStringLiteral(
        "<interface name=\"com.canonical.dbusmenu\">"
        "<property name=\"Version\" type=\"u\" access=\"read\"/>"
        "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
        "<property name=\"Status\" type=\"s\" access=\"read\"/>"
        "<property name=\"IconThemePath\" type=\"as\" access=\"read\"/>"
        "<method name=\"GetLayout\"><arg type=\"i\" name=\"parentId\" direction=\"in\"/>"
        "<arg type=\"i\" name=\"recursionDepth\" direction=\"in\"/>"
        "<arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>"
        "<arg type=\"u\" name=\"revision\" direction=\"out\"/>"
        "<arg type=\"(ia{sv}av)\" name=\"layout\" direction=\"out\"/></method>"
        "<method name=\"GetGroupProperties\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
        "<arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>"
        "<arg type=\"a(ia{sv})\" name=\"properties\" direction=\"out\"/></method>"
        "<method name=\"GetProperty\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
        "<arg type=\"s\" name=\"name\" direction=\"in\"/>"
        "<arg type=\"v\" name=\"value\" direction=\"out\"/></method>"
        "<method name=\"Event\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
        "<arg type=\"s\" name=\"eventId\" direction=\"in\"/>"
        "<arg type=\"v\" name=\"data\" direction=\"in\"/>"
        "<arg type=\"u\" name=\"timestamp\" direction=\"in\"/></method>"
        "<method name=\"EventGroup\"><arg type=\"a(isvu)\" name=\"events\" direction=\"in\"/>"
        "<arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>"
        "<method name=\"AboutToShow\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
        "<arg type=\"b\" name=\"needUpdate\" direction=\"out\"/></method>"
        "<method name=\"AboutToShowGroup\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
        "<arg type=\"ai\" name=\"updatesNeeded\" direction=\"out\"/>"
        "<arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>"
        "<signal name=\"ItemsPropertiesUpdated\">"
        "<arg type=\"a(ia{sv})\" name=\"updatedProps\"/>"
        "<arg type=\"a(ias)\" name=\"removedProps\"/></signal>"
        "<signal name=\"LayoutUpdated\"><arg type=\"u\" name=\"revision\"/>"
        "<arg type=\"i\" name=\"parent\"/></signal>"
        "<signal name=\"ItemActivationRequested\"><arg type=\"i\" name=\"id\"/>"
        "<arg type=\"u\" name=\"timestamp\"/></signal>"
        "</interface>");
}

} // namespace relay
