#pragma once

#include "coordinator/FrontEnd.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

namespace relay {

/// The freedesktop notification service (org.freedesktop.Notifications) on a session bus:
/// posts without waiting for the answer and reports each of its own notifications that the
/// service closed, whatever the reason (expired, dismissed, closed). Lives on the main thread.
class DesktopNotifications final : public QObject {
    Q_OBJECT
public:
    /// Runs once for each of the relay's notifications that went, with its identifier.
    using ClosedHandler = std::function<void(const std::optional<std::string>& identifier)>;

    /// Follows the service on `bus`; `onClosed` runs once per notification that went.
    DesktopNotifications(QDBusConnection bus, ClosedHandler onClosed);
    ~DesktopNotifications() override;

    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    /// Whether a service owns the name or the bus can start one.
    bool isServiceAvailable() const { return available_; }
    /// Sends the notification; false (and nothing sent) without a service. Notifications
    /// with the same identifier replace each other on screen.
    bool post(const Notification& notification);

private slots:
    /// The service's NotificationClosed(id, reason).
    void notificationClosed(uint id, uint reason);

private:
    /// A Notify call answered with `id` (0 when it failed).
    void notifyAnswered(std::uint32_t id, const std::optional<std::string>& identifier);
    /// Handles the close of one of ours.
    void closedOwn(std::uint32_t id);

    QDBusConnection bus_;                                        ///< the session bus
    ClosedHandler onClosed_;                                     ///< told of each close
    std::unique_ptr<QDBusServiceWatcher> watcher_;               ///< follows the service's owner
    bool available_ = false;                                     ///< a service is there
    bool activatable_ = false;                                   ///< the bus starts one on demand
    std::map<std::uint32_t, std::optional<std::string>> posted_; ///< ours on screen: identifier
    std::map<std::string, std::uint32_t> byIdentifier_;          ///< last id of each identifier
    std::map<std::uint32_t, std::uint32_t> earlyClosed_;         ///< closes seen before the answer
    int awaitingAnswers_ = 0;                                    ///< Notify calls not yet answered
};

} // namespace relay
