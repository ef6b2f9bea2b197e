#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QImage>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace relay::e2e {

/// A StatusNotifierWatcher with one registered host, as a panel offers it: takes the items'
/// registrations and answers Qt's questions about the host.
class FakeStatusNotifierWatcher final : public QDBusVirtualObject {
public:
    /// Owns org.kde.StatusNotifierWatcher on `bus`, with no items yet; false when the name
    /// cannot be had.
    bool start(QDBusConnection bus);
    /// Gives the name and its object up, as a panel that quits.
    void stop(QDBusConnection bus);
    /// The items registered so far (their bus names).
    const QStringList& items() const { return items_; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

private:
    QStringList items_; ///< registered items
};

/// One Notify call as the server received it.
struct ReceivedNotification {
    std::uint32_t id = 0;   ///< the id it answered
    QString appName;        ///< the sender's name
    QString summary;        ///< the headline
    QString body;           ///< the text
    std::uint32_t replaces; ///< the id it replaces, 0 for none
    bool hasImage = false;  ///< an "image-data" hint came with it
    int urgency = -1;       ///< its "urgency" hint, -1 without one
    QStringList actions;    ///< its actions: key, label, key, label, ...
};

/// A freedesktop notification server that records what it is sent and closes a notification
/// when told to, as expired or for another reason.
class FakeNotificationServer final : public QDBusVirtualObject {
public:
    /// Owns org.freedesktop.Notifications on `bus`; false when the name cannot be had.
    bool start(QDBusConnection bus);
    /// Every Notify call so far.
    const std::vector<ReceivedNotification>& received() const { return received_; }
    /// The ids of every CloseNotification call so far (each answered with its
    /// NotificationClosed, reason 3).
    const std::vector<std::uint32_t>& closeCalls() const { return closeCalls_; }
    /// Held, CloseNotification calls are answered but their NotificationClosed waits, as on a
    /// busy desktop; let go, the held ones are sent.
    void holdCloses(bool hold);
    /// What GetCapabilities answers from now on.
    void setCapabilities(QStringList capabilities) { capabilities_ = std::move(capabilities); }
    /// Emits ActionInvoked(id, key): the user chose that action.
    void invoke(std::uint32_t id, const QString& key);
    /// Emits NotificationClosed(id, 1): the notification expired.
    void expire(std::uint32_t id);
    /// Emits NotificationClosed(id, reason): 2 the user dismissed it, 3 a CloseNotification
    /// call, 4 anything else.
    void close(std::uint32_t id, std::uint32_t reason);

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

private:
    QDBusConnection bus_{QStringLiteral("unset")}; ///< where signals go
    std::vector<ReceivedNotification> received_;   ///< Notify calls
    std::vector<std::uint32_t> closeCalls_;        ///< CloseNotification calls
    bool holdCloses_ = false;                      ///< their NotificationClosed waits
    std::vector<std::uint32_t> heldCloses_;        ///< closes not yet sent
    QStringList capabilities_{QStringLiteral("body"), QStringLiteral("actions")};
    std::uint32_t nextId_ = 1; ///< the next id to hand out
};

/// One entry of a dbusmenu layout.
struct MenuEntry {
    int id = 0;    ///< the entry's id, for Event
    QString label; ///< its label ("" for a separator)
    bool separator = false;
    bool visible = true;
    bool enabled = true;
};

/// Reads a StatusNotifierItem and its menu the way a panel does.
class StatusItemReader {
public:
    StatusItemReader(QDBusConnection bus, QString service)
        : bus_(std::move(bus)), service_(std::move(service)) {}

    /// The largest pixmap of the icon property `name` (IconPixmap, AttentionIconPixmap), or a
    /// null image.
    QImage iconPixmap(const QString& name = QStringLiteral("IconPixmap")) const;
    /// A property of the item, invalid when it cannot be read.
    QVariant itemProperty(const QString& name) const;
    /// The tooltip's title and text.
    std::pair<QString, QString> toolTip() const;
    /// Calls the item's `method` (Activate, ContextMenu, ...) for a click at (x, y); false
    /// when the call failed.
    bool clickItem(const QString& method, int x, int y) const;
    /// The menu's top-level entries, or nothing when it cannot be read.
    std::optional<std::vector<MenuEntry>> menu() const;
    /// Sends the "clicked" event to entry `id`; false when the call failed.
    bool click(int id) const;

private:
    QDBusConnection bus_;      ///< the session bus
    QString service_;          ///< the item's bus name
    mutable QString menuPath_; ///< the menu's object path, once read
};

/// The mean colour of the opaque pixels of `image`, as (r, g, b).
std::array<double, 3> meanColour(const QImage& image);

} // namespace relay::e2e
