/*
 * Plays the desktop's side of D-Bus for the tests: one half answers calls, the other makes them.
 * The watcher and the notification server are virtual objects, so each incoming call reaches
 * handleMessage, which picks an answer by member name and records what the tests inspect later.
 * start() has to run before either can be reached, and it also gives the notification server the
 * connection its signals go out on. The reader works the other way, with blocking calls to an
 * item's bus name, and unpacks the nested replies by hand. meanColour reduces an icon to three
 * numbers that can be compared.
 */
#include "DesktopFakes.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QVariantMap>

#include <array>

namespace relay::e2e {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The result doubles as handleMessage's own: true means the call was dealt with, while false makes
// Qt answer the caller with an error.
bool reply(const QDBusConnection& connection, const QDBusMessage& message,
           const QVariantList& arguments = {}) {
    return connection.send(message.createReply(arguments));
}

// Reads a dbusmenu layout node (i a{sv} av) and its children one level down.
MenuEntry readEntry(const QDBusArgument& argument, std::vector<MenuEntry>* children) {
    // A null `children` ends the recursion: the node's own children are still read off the stream,
    // since endArray needs it at the array's end, but they are dropped.
    MenuEntry entry;
    QVariantMap properties;
    argument.beginStructure();
    argument >> entry.id >> properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        if (children != nullptr) {
            children->push_back(readEntry(child.variant().value<QDBusArgument>(), nullptr));
        }
    }
    argument.endArray();
    argument.endStructure();
    entry.label = properties.value(QStringLiteral("label")).toString();
    entry.separator =
        properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator");
    // A dbusmenu server may leave out properties that hold their default, so a missing "visible"
    // or "enabled" has to read as true.
    entry.visible = properties.value(QStringLiteral("visible"), true).toBool();
    entry.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
    return entry;
}

// Reads an icon's pixmaps (a(iiay), ARGB32 in network byte order): the largest one.
QImage largestPixmap(const QDBusArgument& argument) {
    QImage best;
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray bytes;
        argument.beginStructure();
        argument >> width >> height >> bytes;
        argument.endStructure();
        // Skips sizes that are not positive, buffers too short for their size (22x22 needs 1936
        // bytes) and anything no wider than the best so far. Only widths are compared: of 16, 48
        // and 32 the 48 stays, and of two equal widths the first. The null image has width 0, so
        // the first valid entry wins over it.
        if (width <= 0 || height <= 0 || bytes.size() < width * height * 4 ||
            width <= best.width()) {
            continue;
        }
        QImage image(width, height, QImage::Format_ARGB32);
        const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uchar* p = data + 4 * (y * width + x);
                // The bytes come as A, R, G, B, while qRgba takes alpha last. Reading them one by
                // one keeps the host's byte order out of it. In a 22 pixel wide image, pixel (1,
                // 2) starts at 4 * (2 * 22 + 1) = 180.
                image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
            }
        }
        best = image;
    }
    argument.endArray();
    return best;
}

} // namespace

bool FakeStatusNotifierWatcher::start(QDBusConnection bus) {
    // A restarted panel must not show the items of its earlier run, or a wait for a new
    // registration would end at once. The object is registered before the name, so whoever reacts
    // to the name finds the object there.
    items_.clear();
    return bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), this) &&
           bus.registerService(kWatcherService);
}

void FakeStatusNotifierWatcher::stop(QDBusConnection bus) {
    bus.unregisterService(kWatcherService);
    bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
}

bool FakeStatusNotifierWatcher::handleMessage(const QDBusMessage& message,
                                              const QDBusConnection& connection) {
    const QString member = message.member();
    if (message.interface() == kProperties) {
        // Get carries the interface and then the property name; GetAll has only the interface, so
        // the name is empty there and its branch below ignores `value`.
        const QString name = message.arguments().value(1).toString();
        QVariant value;
        if (name == QStringLiteral("IsStatusNotifierHostRegistered")) {
            value = true;
        } else if (name == QStringLiteral("RegisteredStatusNotifierItems")) {
            value = items_;
        } else if (name == QStringLiteral("ProtocolVersion")) {
            value = 0;
        }
        if (member == QStringLiteral("GetAll")) {
            QVariantMap all{{QStringLiteral("IsStatusNotifierHostRegistered"), true},
                            {QStringLiteral("RegisteredStatusNotifierItems"), items_},
                            {QStringLiteral("ProtocolVersion"), 0}};
            return reply(connection, message, {all});
        }
        // Get is declared to return a variant, so the value needs the QDBusVariant wrapper; sent
        // bare, it would have the wrong signature.
        return reply(connection, message, {QVariant::fromValue(QDBusVariant(value))});
    }
    if (member == QStringLiteral("RegisterStatusNotifierItem")) {
        QString item = message.arguments().value(0).toString();
        // Items register by unique name (":1.42"), by well-known name (with a dot) or by object
        // path ("/StatusNotifierItem"). The path has neither mark, so the sender's bus name is
        // stored, and `items_` always holds something a reader can call.
        if (!item.startsWith(QLatin1Char(':')) && !item.contains(QLatin1Char('.'))) {
            item = message.service(); // a path alone names the sender's object
        }
        items_.append(item);
        return reply(connection, message);
    }
    if (member == QStringLiteral("RegisterStatusNotifierHost")) {
        return reply(connection, message);
    }
    return false;
}

QString FakeStatusNotifierWatcher::introspect(const QString&) const {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierHostRegistered\"/>"
        "</interface>");
}

bool FakeNotificationServer::start(QDBusConnection bus) {
    // Kept because invoke and close send signals outside any incoming call, when no connection is
    // passed in.
    bus_ = bus;
    return bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), this) &&
           bus.registerService(kNotificationsService);
}

bool FakeNotificationServer::handleMessage(const QDBusMessage& message,
                                           const QDBusConnection& connection) {
    const QString member = message.member();
    const QVariantList args = message.arguments();
    // The eight arguments are app name, replaced id, icon, summary, body, actions, hints and
    // timeout; icon and timeout are not recorded. Any other number of arguments falls through to
    // the final false.
    if (member == QStringLiteral("Notify") && args.size() == 8) {
        ReceivedNotification n;
        n.appName = args[0].toString();
        n.replaces = args[1].toUInt();
        n.summary = args[3].toString();
        n.body = args[4].toString();
        // A nested map arrives still packed as a QDBusArgument, so it needs qdbus_cast; the string
        // list of actions arrives already unpacked.
        const QVariantMap hints = qdbus_cast<QVariantMap>(args[6]);
        n.hasImage = hints.contains(QStringLiteral("image-data"));
        if (hints.contains(QStringLiteral("urgency"))) {
            n.urgency = hints.value(QStringLiteral("urgency")).toInt();
        }
        n.actions = args[5].toStringList();
        // A replacement keeps its id and leaves the counter alone: after ids 1 and 2, replacing 1
        // answers 1, and the next new notification gets 3.
        n.id = n.replaces != 0 ? n.replaces : nextId_++;
        received_.push_back(n);
        return reply(connection, message, {n.id});
    }
    if (member == QStringLiteral("GetCapabilities")) {
        return reply(connection, message, {capabilities_});
    }
    if (member == QStringLiteral("GetServerInformation")) {
        return reply(connection, message,
                     {QStringLiteral("fake"), QStringLiteral("tests"), QStringLiteral("1"),
                      QStringLiteral("1.2")});
    }
    if (member == QStringLiteral("CloseNotification")) {
        const std::uint32_t id = args.value(0).toUInt();
        closeCalls_.push_back(id);
        // The answer goes out before the signal, so the caller sees its call succeed first, held
        // or not. The id is not looked up in `received_`.
        reply(connection, message);
        if (holdCloses_) {
            heldCloses_.push_back(id);
        } else {
            close(id, 3);
        }
        return true;
    }
    return false;
}

void FakeNotificationServer::holdCloses(bool hold) {
    holdCloses_ = hold;
    if (!hold) {
        // Sent in the order the calls came. close() only emits and never touches `heldCloses_`, so
        // the loop can run over it directly.
        for (const auto id : heldCloses_) {
            close(id, 3);
        }
        heldCloses_.clear();
    }
}

void FakeNotificationServer::invoke(std::uint32_t id, const QString& key) {
    // The id is not checked, so a test can press a button on a notification whose close is still
    // held.
    QDBusMessage invoked =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   kNotificationsService, QStringLiteral("ActionInvoked"));
    invoked << id << key;
    bus_.send(invoked);
}

void FakeNotificationServer::expire(std::uint32_t id) {
    close(id, 1);
}

void FakeNotificationServer::close(std::uint32_t id, std::uint32_t reason) {
    QDBusMessage closed =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   kNotificationsService, QStringLiteral("NotificationClosed"));
    closed << id << reason;
    bus_.send(closed);
}

QString FakeNotificationServer::introspect(const QString&) const {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.Notifications\">"
        "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/><arg type=\"u\" "
        "direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"s\" direction=\"in\"/><arg type=\"as\" direction=\"in\"/><arg "
        "type=\"a{sv}\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/><arg type=\"u\" "
        "direction=\"out\"/></method>"
        "<signal name=\"NotificationClosed\"><arg type=\"u\"/><arg type=\"u\"/></signal>"
        "<signal name=\"ActionInvoked\"><arg type=\"u\"/><arg type=\"s\"/></signal>"
        "</interface>");
}

QVariant StatusItemReader::itemProperty(const QString& name) const {
    QDBusMessage get = QDBusMessage::createMethodCall(
        service_, QStringLiteral("/StatusNotifierItem"), kProperties, QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << name;
    // Blocks for up to five seconds without running the event loop, so the fakes living in this
    // thread answer nothing until it returns. An error or a timeout gives an invalid variant,
    // which lets callers poll again.
    const QDBusMessage answer = bus_.call(get, QDBus::Block, 5000);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
        return {};
    }
    return answer.arguments().front().value<QDBusVariant>().variant();
}

std::pair<QString, QString> StatusItemReader::toolTip() const {
    const QVariant value = itemProperty(QStringLiteral("ToolTip"));
    // A structure arrives as a packed QDBusArgument; the invalid variant of a failed read does not
    // convert and ends here.
    if (!value.canConvert<QDBusArgument>()) {
        return {};
    }
    const QDBusArgument argument = value.value<QDBusArgument>();
    QString icon;
    QString title;
    QString text;
    argument.beginStructure();
    argument >> icon;
    // Called only to move the stream past the pixmaps; without it the title would be read from the
    // wrong place.
    largestPixmap(argument);
    argument >> title >> text;
    argument.endStructure();
    return {title, text};
}

bool StatusItemReader::clickItem(const QString& method, int x, int y) const {
    QDBusMessage call =
        QDBusMessage::createMethodCall(service_, QStringLiteral("/StatusNotifierItem"),
                                       QStringLiteral("org.kde.StatusNotifierItem"), method);
    call << x << y;
    return bus_.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

QImage StatusItemReader::iconPixmap(const QString& name) const {
    const QVariant value = itemProperty(name);
    if (!value.canConvert<QDBusArgument>()) {
        return {};
    }
    return largestPixmap(value.value<QDBusArgument>());
}

std::optional<std::vector<MenuEntry>> StatusItemReader::menu() const {
    const QVariant path = itemProperty(QStringLiteral("Menu"));
    const QString menuPath = path.value<QDBusObjectPath>().path();
    if (menuPath.isEmpty()) {
        return std::nullopt;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        service_, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    // Parent 0 is the root, depth -1 asks for all levels, and the empty list for all properties.
    // The answer is a revision followed by the layout, hence index 1 below.
    get << 0 << -1 << QStringList();
    const QDBusMessage answer = bus_.call(get, QDBus::Block, 5000);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() < 2) {
        return std::nullopt;
    }
    std::vector<MenuEntry> entries;
    readEntry(answer.arguments().at(1).value<QDBusArgument>(), &entries);
    // Remembered only after a layout was read, so click() can rely on a path that has answered
    // once. The root entry itself is dropped; callers get its children.
    menuPath_ = menuPath;
    return entries;
}

bool StatusItemReader::click(int id) const {
    // Reads the menu only while no path is known; afterwards the remembered one is used without
    // asking the item again.
    if (menuPath_.isEmpty() && !menu()) {
        return false;
    }
    QDBusMessage event = QDBusMessage::createMethodCall(
        service_, menuPath_, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    // Event takes the id, the event name, a variant of data and an unsigned timestamp; the wrapper
    // and the cast give the last two their D-Bus types.
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0))
          << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
    const QDBusMessage answer = bus_.call(event, QDBus::Block, 5000);
    return answer.type() == QDBusMessage::ReplyMessage;
}

std::array<double, 3> meanColour(const QImage& image) {
    std::array<double, 3> sum{0, 0, 0};
    double weight = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // Mostly transparent pixels are left out, so an icon's empty surroundings do not pull
            // the mean: red 200 and 100 beside any number of clear pixels gives 150.
            if (qAlpha(pixel) < 128) {
                continue;
            }
            sum[0] += qRed(pixel);
            sum[1] += qGreen(pixel);
            sum[2] += qBlue(pixel);
            weight += 1;
        }
    }
    // With no opaque pixel the sum stays (0, 0, 0), the same as for black, so a caller that must
    // tell a null image apart has to check for it first.
    if (weight > 0) {
        for (auto& channel : sum) {
            channel /= weight;
        }
    }
    return sum;
}

} // namespace relay::e2e
