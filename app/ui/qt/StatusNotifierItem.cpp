/*
 * Publishes a tray icon over D-Bus and answers what a panel asks of it. Setters store the new
 * state first and then emit a signal. The signals for icons and tooltip carry no data, so the
 * panel comes back through handleMessage, which builds its answer from the stored fields. Clicks
 * arrive by the same route and are passed to the handlers once the call has been answered. The
 * stream operators near the top give the icon and tooltip values their wire form, and their types
 * must be registered before any such value is sent. Nothing is emitted until start() has
 * succeeded.
 */
#include "ui/qt/StatusNotifierItem.h"

#include "platform/Log.h"
#include "ui/qt/DBusMenuExport.h"

#include <QCursor>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QVariantMap>

#include <algorithm>
#include <system_error>
#include <unistd.h>

namespace relay {
namespace {

const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Panels draw tray icons at 16 to 48 pixels: larger sizes would only fill the bus.
constexpr int kLargestPixmap = 64;

// One size of an icon, (iiay): width, height and ARGB32 in network byte order.
struct Pixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;
};

} // namespace
} // namespace relay

// The macro specialises a Qt template at global scope, so the namespaces are closed around it and
// reopened. It stands ahead of the array operator below, which asks for the metatype of Pixmap.
Q_DECLARE_METATYPE(relay::Pixmap)

namespace relay {
namespace {

// An icon's pixels, a(iiay), one entry per size.
struct IconPixmaps {
    std::vector<QImage> images;
};

// The tooltip, (sa(iiay)ss): icon name, icon pixels, title, text.
struct ToolTip {
    QString title;
    QString description;
};

// The three fields go out in the order of the signature (iiay); the structure calls make them one
// array element instead of three loose values.
QDBusArgument& operator<<(QDBusArgument& argument, const Pixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.argb;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const IconPixmaps& pixmaps) {
    // Naming the element type lets an empty list still go out as a well-typed empty array, which
    // the overlay icon and the tooltip rely on.
    argument.beginArray(QMetaType::fromType<Pixmap>());
    for (const QImage& source : pixmaps.images) {
        // Gives 32-bit pixels with plain, not premultiplied, alpha, so that each scan line can be
        // read as QRgb whatever format the file had.
        const QImage image = source.convertToFormat(QImage::Format_ARGB32);
        // Four bytes per pixel, with no padding between rows: a 22 by 22 icon takes 1936 bytes.
        // The cast comes first so that the product is computed in the wider type.
        QByteArray bytes(static_cast<qsizetype>(image.width()) * image.height() * 4, '\0');
        char* out = bytes.data();
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                // Taking the channels out by value and writing alpha first gives network order on
                // any host: 0x80FF2010 is sent as 80 FF 20 10.
                const QRgb pixel = line[x];
                *out++ = static_cast<char>(qAlpha(pixel));
                *out++ = static_cast<char>(qRed(pixel));
                *out++ = static_cast<char>(qGreen(pixel));
                *out++ = static_cast<char>(qBlue(pixel));
            }
        }
        argument << Pixmap{image.width(), image.height(), bytes};
    }
    argument.endArray();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const ToolTip& tip) {
    argument.beginStructure();
    // The icon name and pixels are left empty but must still be sent, because the signature
    // (sa(iiay)ss) has fixed places for them.
    argument << QString() << IconPixmaps{} << tip.title << tip.description;
    argument.endStructure();
    return argument;
}

// Only ever sent: a panel never sends these back.
const QDBusArgument& operator>>(const QDBusArgument& argument, Pixmap&) {
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, IconPixmaps&) {
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, ToolTip&) {
    return argument;
}

} // namespace
} // namespace relay

// Declared for the same reason as Pixmap: QVariant::fromValue in handleMessage wraps both types.
Q_DECLARE_METATYPE(relay::IconPixmaps)
Q_DECLARE_METATYPE(relay::ToolTip)

namespace relay {

// Members are initialised in the order the header declares them, so bus_ is ready when the menu
// export is built. The export has to use the member, since the parameter has been moved from by
// then.
StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QString id, QString title, QMenu& menu,
                                       Handlers handlers)
    : bus_(std::move(bus)), id_(std::move(id)), title_(std::move(title)),
      // The name panels expect of an item: one per process and item.
      service_(QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid())),
      handlers_(std::move(handlers)),
      menu_(std::make_unique<DBusMenuExport>(bus_, kMenuPath, menu)) {
    // Registration ties each type to its stream operators, and needs both directions to exist,
    // hence the extraction operators that read nothing.
    qDBusRegisterMetaType<Pixmap>();
    qDBusRegisterMetaType<IconPixmaps>();
    qDBusRegisterMetaType<ToolTip>();
}

StatusNotifierItem::~StatusNotifierItem() {
    // When start() was not called or failed, it has left neither object nor name behind, so there
    // is nothing to withdraw.
    if (started_) {
        bus_.unregisterObject(kItemPath);
        bus_.unregisterService(service_);
    }
}

bool StatusNotifierItem::start() {
    if (started_) {
        return true;
    }
    // The object goes up before the name is claimed, so whoever sees the name appear can already
    // call the item. Without a registered menu the item is not tried at all, as its Menu property
    // would lead nowhere.
    if (!menu_->registered() || !bus_.registerVirtualObject(kItemPath, this)) {
        return false;
    }
    if (!bus_.registerService(service_)) {
        // Takes back the first step, so that a failed start leaves no half-published item and can
        // be tried again.
        bus_.unregisterObject(kItemPath);
        return false;
    }
    // From here on emitSignal sends and the destructor cleans up.
    started_ = true;
    // A panel that restarts forgets its items: each new watcher is told again.
    watcher_ = std::make_unique<QDBusServiceWatcher>(kWatcherService, bus_,
                                                     QDBusServiceWatcher::WatchForRegistration);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this,
            [this] { registerWithWatcher(); });
    // Covers a watcher that is already running; the connection above reports only those that
    // appear later.
    registerWithWatcher();
    return true;
}

void StatusNotifierItem::registerWithWatcher() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                       QStringLiteral("RegisterStatusNotifierItem"));
    // Only the bus name is passed; the panel finds the object under it at the customary path,
    // kItemPath.
    call << service_;
    // Not waited for: a watcher that does not answer must not hold up the main queue.
    bus_.asyncCall(call);
}

// For icons/tray.png the folder becomes icons and the name tray, without the extension, as icon
// themes look names up. The file itself is the first candidate, so it wins over another of the
// same size.
StatusNotifierItem::Icon StatusNotifierItem::loadIcon(const std::filesystem::path& file) {
    Icon icon;
    icon.themePath = QString::fromStdString(file.parent_path().string());
    icon.name = QString::fromStdString(file.stem().string());
    std::vector<std::filesystem::path> candidates{file};
    // The icon folder keeps each icon's other sizes in sizes/<w>x<h>/ under the same name.
    std::error_code error;
    // With the error code, a missing sizes folder gives an empty range instead of an exception,
    // and the icon has just its one file.
    for (const auto& size :
         std::filesystem::directory_iterator(file.parent_path() / "sizes", error)) {
        candidates.push_back(size.path() / file.filename());
    }
    for (const auto& candidate : candidates) {
        QImage image(QString::fromStdString(candidate.string()));
        // A candidate that is missing or unreadable loads as a null image and is skipped. A width
        // of 64 is kept and 65 is not; a duplicate is one whose width and height both match.
        if (image.isNull() || image.width() > kLargestPixmap ||
            std::any_of(icon.images.begin(), icon.images.end(),
                        [&](const QImage& known) { return known.size() == image.size(); })) {
            continue;
        }
        icon.images.push_back(std::move(image));
    }
    // Directory order is unspecified, so the order the header promises is made here.
    std::sort(icon.images.begin(), icon.images.end(),
              [](const QImage& a, const QImage& b) { return a.width() < b.width(); });
    return icon;
}

void StatusNotifierItem::setIcon(const std::filesystem::path& file) {
    // Stored even before start(), when no signal goes out. There is no comparison with the old
    // icon, so each call reads the files again.
    icon_ = loadIcon(file);
    emitSignal(QStringLiteral("NewIcon"));
}

void StatusNotifierItem::setAttentionIcon(const std::filesystem::path& file) {
    attentionIcon_ = loadIcon(file);
    emitSignal(QStringLiteral("NewAttentionIcon"));
}

void StatusNotifierItem::setNeedsAttention(bool needs) {
    // Repeated calls with the same state stay off the bus.
    if (needs == needsAttention_) {
        return;
    }
    needsAttention_ = needs;
    // Unlike the other signals, this one carries the new value; the strings must match those of
    // the Status property.
    emitSignal(QStringLiteral("NewStatus"),
               {needs ? QStringLiteral("NeedsAttention") : QStringLiteral("Active")});
}

void StatusNotifierItem::setToolTip(const QString& title, const QString& description) {
    if (title == toolTipTitle_ && description == toolTipDescription_) {
        return;
    }
    toolTipTitle_ = title;
    toolTipDescription_ = description;
    emitSignal(QStringLiteral("NewToolTip"));
}

void StatusNotifierItem::emitSignal(const QString& name, const QVariantList& arguments) {
    if (!started_) {
        return; // a panel reads everything when it first looks
    }
    QDBusMessage signal = QDBusMessage::createSignal(kItemPath, kItemInterface, name);
    signal.setArguments(arguments);
    bus_.send(signal);
}

// True means the message has been dealt with; false hands it back to Qt, which answers the caller
// with an error.
bool StatusNotifierItem::handleMessage(const QDBusMessage& message,
                                       const QDBusConnection& connection) {
    const QString member = message.member();
    const QVariantList args = message.arguments();
    if (message.interface() == kProperties) {
        // Built afresh for each request, so it reflects the latest setters. The type of each value
        // must agree with the one introspect() declares, such as int for WindowId.
        const QVariantMap all{
            {QStringLiteral("Category"), QStringLiteral("ApplicationStatus")},
            {QStringLiteral("Id"), id_},
            {QStringLiteral("Title"), title_},
            {QStringLiteral("Status"),
             needsAttention_ ? QStringLiteral("NeedsAttention") : QStringLiteral("Active")},
            {QStringLiteral("WindowId"), 0},
            {QStringLiteral("IconThemePath"), icon_.themePath},
            {QStringLiteral("IconName"), icon_.name},
            {QStringLiteral("IconPixmap"), QVariant::fromValue(IconPixmaps{icon_.images})},
            {QStringLiteral("OverlayIconName"), QString()},
            {QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(IconPixmaps{})},
            {QStringLiteral("AttentionIconName"), attentionIcon_.name},
            {QStringLiteral("AttentionIconPixmap"),
             QVariant::fromValue(IconPixmaps{attentionIcon_.images})},
            {QStringLiteral("AttentionMovieName"), QString()},
            {QStringLiteral("ToolTip"),
             QVariant::fromValue(ToolTip{toolTipTitle_, toolTipDescription_})},
            {QStringLiteral("ItemIsMenu"), false},
            {QStringLiteral("Menu"), QVariant::fromValue(QDBusObjectPath(kMenuPath))}};
        if (member == QStringLiteral("GetAll")) {
            return connection.send(message.createReply(QVariant(all)));
        }
        // Get takes the interface and then the property name, hence index 1. A missing argument
        // yields an empty name, which is not in the map and ends in the error reply.
        const QString name = args.value(1).toString();
        if (member == QStringLiteral("Get") && all.contains(name)) {
            // Get must return a D-Bus variant, so the value is wrapped explicitly; in the GetAll
            // map Qt wraps the values itself.
            return connection.send(
                message.createReply(QVariant::fromValue(QDBusVariant(all.value(name)))));
        }
        return connection.send(message.createErrorReply(
            QDBusError::InvalidArgs, QStringLiteral("No property %1").arg(name)));
    }
    // D-Bus lets a caller leave the interface out, so an empty one is taken as the item's own.
    if (message.interface() != kItemInterface && !message.interface().isEmpty()) {
        return false;
    }
    if (member == QStringLiteral("Activate") || member == QStringLiteral("ContextMenu")) {
        QPoint where(args.value(0).toInt(), args.value(1).toInt());
        // True only when both coordinates are zero, which is also what missing arguments give; (0,
        // 5) is used as it stands.
        if (where.isNull()) {
            where = QCursor::pos(); // a panel that does not know where it was clicked
        }
        connection.send(message.createReply());
        // After the answer: the panel waits for it, and the handlers open windows.
        const bool activate = member == QStringLiteral("Activate");
        // The queued call runs from the event loop after this method has returned. Having the item
        // as its context drops the call if the item is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this, activate, where] {
                // Either handler may be left empty, and the click then does nothing.
                if (activate && handlers_.activate) {
                    handlers_.activate();
                } else if (!activate && handlers_.contextMenu) {
                    handlers_.contextMenu(where);
                }
            },
            Qt::QueuedConnection);
        return true;
    }
    if (member == QStringLiteral("SecondaryActivate") || member == QStringLiteral("Scroll") ||
        member == QStringLiteral("ProvideXdgActivationToken")) {
        // Answered all the same, so that the caller gets a plain reply and not an error.
        return connection.send(message.createReply()); // nothing to do for these
    }
    return false;
}

// The text must be kept in step with the property map and the member names in handleMessage, and
// with the signals the setters emit.
QString StatusNotifierItem::introspect(const QString&) const {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierItem\">"
        "<property name=\"Category\" type=\"s\" access=\"read\"/>"
        "<property name=\"Id\" type=\"s\" access=\"read\"/>"
        "<property name=\"Title\" type=\"s\" access=\"read\"/>"
        "<property name=\"Status\" type=\"s\" access=\"read\"/>"
        "<property name=\"WindowId\" type=\"i\" access=\"read\"/>"
        "<property name=\"IconThemePath\" type=\"s\" access=\"read\"/>"
        "<property name=\"IconName\" type=\"s\" access=\"read\"/>"
        "<property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
        "<property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>"
        "<property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
        "<property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>"
        "<property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
        "<property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>"
        "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>"
        "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
        "<property name=\"Menu\" type=\"o\" access=\"read\"/>"
        "<method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
        "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
        "<method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
        "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
        "<method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
        "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
        "<method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/>"
        "<arg name=\"orientation\" type=\"s\" direction=\"in\"/></method>"
        "<signal name=\"NewTitle\"/><signal name=\"NewIcon\"/>"
        "<signal name=\"NewAttentionIcon\"/><signal name=\"NewOverlayIcon\"/>"
        "<signal name=\"NewToolTip\"/>"
        "<signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>"
        "</interface>");
}

} // namespace relay
