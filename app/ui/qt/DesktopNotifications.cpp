/*
 * Posts notifications to the desktop's notification service over D-Bus without waiting for it, and
 * reports closes and button clicks through the handlers given at construction. The service's id
 * for a notification is known only once the Notify call is answered, so post() counts the open
 * calls and notifyAnswered() files the id when it comes. A close or a withdrawal may arrive before
 * that answer; both are remembered and settled there. posted_ and byIdentifier_ hold what is on
 * show, while withdrawn_ holds ids whose close has already been reported and must not be reported
 * twice.
 */
#include "ui/qt/DesktopNotifications.h"

#include "coordinator/NotificationNames.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QVariantMap>

namespace relay {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// Caps both the remembered early closes and the withdrawn ids, so a service that never confirms
// cannot make them grow without end.
constexpr std::size_t kEarlyCloseLimit = 64;

// The "image-data" hint: width, height, row stride, alpha, bits per sample, channels, bytes.
struct ImageData {
    QImage image;
};

// The constants (alpha, 8 bits, 4 channels) hold just for RGBA8888, the format post() converts to.
// An image 16 pixels wide and high then has a stride of 64 and 1024 bytes.
QDBusArgument& operator<<(QDBusArgument& argument, const ImageData& data) {
    const QImage& image = data.image;
    argument.beginStructure();
    argument << image.width() << image.height() << static_cast<int>(image.bytesPerLine()) << true
             << 8 << 4
             << QByteArray(reinterpret_cast<const char*>(image.constBits()),
                           static_cast<int>(image.sizeInBytes()));
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ImageData&) {
    return argument; // never read back
}

// Passes the length along, so the text does not end at an embedded null character.
QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace
} // namespace relay

Q_DECLARE_METATYPE(relay::ImageData)

namespace relay {

// On a bus that is not connected it stops early, leaving the watcher and the signal connections
// unmade. Otherwise it takes the service's present state from the bus daemon and follows it from
// then on through the watcher.
DesktopNotifications::DesktopNotifications(QDBusConnection bus, ClosedHandler onClosed,
                                           ActionHandler onAction)
    : bus_(std::move(bus)), onClosed_(std::move(onClosed)), onAction_(std::move(onAction)) {
    qDBusRegisterMetaType<ImageData>();
    if (!bus_.isConnected()) {
        return;
    }
    // One question to the bus daemon at start (never to the service itself), then its notices.
    if (auto* daemon = bus_.interface()) {
        available_ = daemon->isServiceRegistered(kService).value();
        activatable_ = daemon->activatableServiceNames().value().contains(kService);
    }
    watcher_ = std::make_unique<QDBusServiceWatcher>(
        kService, bus_,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, [this] {
        available_ = true;
        // The answer comes later, so serviceChanged_ below runs before the new service's
        // capabilities are known.
        askCapabilities();
        if (serviceChanged_) {
            serviceChanged_();
        }
    });
    connect(watcher_.get(), &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        available_ = false;
        // The notifications of a service that went away are gone with it.
        posted_.clear();
        // The ids belonged to the service that left; kept, they could match unrelated
        // notifications of its successor. Calls still in flight are not touched, as
        // notifyAnswered() counts them off.
        byIdentifier_.clear();
        withdrawn_.clear();
        showsActions_ = false;
        if (serviceChanged_) {
            serviceChanged_();
        }
    });
    // The slot is found by this string at run time, so a renamed method or a changed parameter
    // type would still compile but no longer be called.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    if (available_) {
        askCapabilities();
    }
}

void DesktopNotifications::askCapabilities() {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("GetCapabilities"));
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this); // owned by this
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answered) {
                // An error reply counts as no support for actions, so later notifications go out
                // without buttons.
                QDBusPendingReply<QStringList> reply = *answered;
                showsActions_ =
                    reply.isValid() && reply.value().contains(QStringLiteral("actions"));
                answered->deleteLater();
            });
}

DesktopNotifications::~DesktopNotifications() = default;

// True means that the Notify call was sent, not that anything is on screen; a failure reported by
// the service arrives later in notifyAnswered().
bool DesktopNotifications::post(const Notification& notification) {
    if (!takesPosts()) {
        return false;
    }
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("vantrel-relay"));
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue(static_cast<uchar>(notification.urgency)));
    QStringList actions;
    if (showsActions_) {
        for (const auto& action : notification.actions) {
            // The list is flat, a key followed by its label: two actions make four strings.
            actions << fromUtf8(action.key) << fromUtf8(action.label);
        }
    }
    if (notification.iconData && !notification.iconData->empty()) {
        QImage image =
            QImage::fromData(reinterpret_cast<const uchar*>(notification.iconData->data()),
                             static_cast<int>(notification.iconData->size()));
        // Icon bytes that cannot be decoded cost the picture, not the notification.
        if (!image.isNull()) {
            ImageData data{image.convertToFormat(QImage::Format_RGBA8888)};
            hints.insert(QStringLiteral("image-data"), QVariant::fromValue(data));
        }
    }
    // 0 asks for a new notification. If the identifier is already on show, its id goes here
    // instead and the service replaces that one in place.
    std::uint32_t replaces = 0;
    if (notification.identifier) {
        if (auto it = byIdentifier_.find(*notification.identifier); it != byIdentifier_.end()) {
            replaces = it->second;
        }
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The order and types follow the Notify signature, so replaces must remain a 32-bit unsigned
    // value. The closing -1 leaves the display time to the service.
    call << QString::fromLatin1(kRegistrationApplicationName) << replaces << QString()
         << fromUtf8(notification.title) << fromUtf8(notification.description) << actions << hints
         << -1;
    ++awaitingAnswers_;
    if (notification.identifier) {
        pendingIdentifiers_.insert(*notification.identifier);
    }
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this); // owned by this
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, identifier = notification.identifier](QDBusPendingCallWatcher* answered) {
                QDBusPendingReply<uint> reply = *answered;
                // A failed call is passed on as id 0, which the service does not give to a
                // notification. It must still be passed on, or the count of open calls would never
                // return to zero.
                notifyAnswered(reply.isValid() ? reply.value() : 0, identifier);
                answered->deleteLater();
            });
    return true;
}

// Settles one Notify call. Example: a close for id 7 arrives first and waits in earlyClosed_; when
// the answer brings 7, the entry is filed and closed at once, so the handler hears of it exactly
// as it would in the usual order.
void DesktopNotifications::notifyAnswered(std::uint32_t id,
                                          const std::optional<std::string>& identifier) {
    --awaitingAnswers_;
    if (identifier) {
        if (auto pending = pendingIdentifiers_.find(*identifier);
            pending != pendingIdentifiers_.end()) {
            pendingIdentifiers_.erase(pending);
        }
    }
    // The mark is taken away before the failure test below; left behind by a failed call, it would
    // withdraw the next notification with the same identifier.
    const bool withdrawn = identifier && withdrawOnAnswer_.erase(*identifier) != 0;
    if (id == 0) {
        return;
    }
    if (auto early = earlyClosed_.find(id); early != earlyClosed_.end()) {
        earlyClosed_.erase(early);
        if (!withdrawn) {
            // Filed just so that closedOwn() can find the identifier to report.
            posted_[id] = identifier;
            closedOwn(id);
        }
    } else if (withdrawn) {
        // Its close was told when it was withdrawn: only the service is left to tell.
        closeOnService(id);
    } else {
        posted_[id] = identifier;
        if (identifier) {
            byIdentifier_[*identifier] = id;
        }
    }
    // With no answer outstanding, no remaining early close can belong to one of our notifications.
    if (awaitingAnswers_ == 0) {
        earlyClosed_.clear();
    }
}

void DesktopNotifications::withdraw(const std::string& identifier) {
    const auto it = byIdentifier_.find(identifier);
    if (it == byIdentifier_.end()) {
        // Not on show, but perhaps on its way. The insert succeeds once per mark, so a second
        // withdrawal before the answer does not report the close again.
        if (pendingIdentifiers_.count(identifier) != 0 &&
            withdrawOnAnswer_.insert(identifier).second && onClosed_) {
            onClosed_(identifier); // gone for the relay now, closed once its id is known
        }
        return;
    }
    // Copied out because closedOwn() erases the map entry that the iterator points to.
    const std::uint32_t id = it->second;
    closeOnService(id);
    // Gone for the relay from now on: a notice the relay posts next must not wait for the
    // service's NotificationClosed, which comes whenever the service gets to it (and is
    // ignored then).
    closedOwn(id);
}

// Remembering the id lets notificationClosed() swallow the service's confirmation and lets
// actionInvoked() still accept a late click.
void DesktopNotifications::closeOnService(std::uint32_t id) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    bus_.asyncCall(call);
    if (withdrawn_.size() >= kEarlyCloseLimit) {
        withdrawn_.erase(withdrawn_.begin()); // the oldest: a service that never confirms
    }
    withdrawn_.insert(id);
}

// The signal can also concern notifications of other programs, so ids not known here are ignored.
void DesktopNotifications::actionInvoked(uint id, const QString& key) {
    // A withdrawn one's button clicked before the service took it away still counts.
    if ((posted_.count(id) != 0 || withdrawn_.count(id) != 0) && onAction_) {
        onAction_(key.toStdString());
    }
}

// Looks at the withdrawn ids first, then at those on show. An unknown id is kept only while a
// Notify answer is outstanding, since it may turn out to be ours.
void DesktopNotifications::notificationClosed(uint id, uint reason) {
    if (withdrawn_.erase(id) != 0) {
        return; // told when it was withdrawn
    }
    if (posted_.count(id) != 0) {
        // Expired, dismissed, closed by a call or otherwise: it is gone all the same.
        closedOwn(id);
    } else if (awaitingAnswers_ > 0 && earlyClosed_.size() < kEarlyCloseLimit) {
        // The close of a notification whose Notify answer is still on its way.
        earlyClosed_[id] = reason;
    }
}

// Removes the id from both tables and reports the close. The identifier is copied before the erase
// and is empty for a notification posted without one.
void DesktopNotifications::closedOwn(std::uint32_t id) {
    const auto own = posted_.find(id);
    const std::optional<std::string> identifier = own != posted_.end() ? own->second : std::nullopt;
    if (own != posted_.end()) {
        posted_.erase(own);
    }
    // Searched by id, not by identifier, so an identifier that by now stands for a newer
    // notification keeps its entry.
    for (auto it = byIdentifier_.begin(); it != byIdentifier_.end(); ++it) {
        if (it->second == id) {
            byIdentifier_.erase(it);
            break;
        }
    }
    // Comes last, so a handler that posts again under the same identifier finds the tables already
    // updated.
    if (onClosed_) {
        onClosed_(identifier);
    }
}

} // namespace relay
