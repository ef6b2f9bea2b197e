#pragma once

#include "coordinator/FrontEnd.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

namespace relay {

/// The freedesktop notification service (org.freedesktop.Notifications) on a session bus:
/// posts without waiting for the answer and reports each of its own notifications that the
/// service closed as expired. Lives on the main thread.
class DesktopNotifications final : public QObject {
    Q_OBJECT
public:
    /// Follows the service on `bus`; `onTimedOut` runs once per expired notification.
    DesktopNotifications(QDBusConnection bus, std::function<void()> onTimedOut);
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
    void closedOwn(std::uint32_t id, std::uint32_t reason);

    QDBusConnection bus_;                                ///< the session bus
    std::function<void()> onTimedOut_;                   ///< told of each expiry
    std::unique_ptr<QDBusServiceWatcher> watcher_;       ///< follows the service's owner
    bool available_ = false;                             ///< a service is there
    bool activatable_ = false;                           ///< the bus starts one on demand
    std::set<std::uint32_t> posted_;                     ///< our notifications on screen
    std::map<std::string, std::uint32_t> byIdentifier_;  ///< last id of each identifier
    std::map<std::uint32_t, std::uint32_t> earlyClosed_; ///< closes seen before the answer
    int awaitingAnswers_ = 0;                            ///< Notify calls not yet answered
};

} // namespace relay
