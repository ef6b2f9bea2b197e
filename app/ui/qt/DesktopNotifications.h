#pragma once

#include "coordinator/FrontEnd.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
    /// Runs when the user chooses one of a notification's actions, with its key.
    using ActionHandler = std::function<void(const std::string& actionKey)>;

    /// Follows the service on `bus`; `onClosed` runs once per notification that went,
    /// `onAction` once per action chosen.
    DesktopNotifications(QDBusConnection bus, ClosedHandler onClosed, ActionHandler onAction = {});
    ~DesktopNotifications() override;

    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    /// Whether a service owns the name or the bus can start one.
    bool isServiceAvailable() const { return available_; }
    /// Whether post() sends now: a service is there or the bus can start one.
    bool takesPosts() const { return bus_.isConnected() && (available_ || activatable_); }
    /// Runs `changed` whenever the service comes or goes (empty: nothing runs).
    void setServiceChangedHandler(std::function<void()> changed) {
        serviceChanged_ = std::move(changed);
    }
    /// Sends the notification; false (and nothing sent) without a service. Notifications
    /// with the same identifier replace each other on screen. Its actions go only to a
    /// service that says it shows them ("actions" among its capabilities).
    bool post(const Notification& notification);
    /// Closes the last notification posted with `identifier` (CloseNotification), also one
    /// whose Notify answer is still on its way; nothing when none is on screen. Its close is
    /// reported at once, not when the service confirms it.
    void withdraw(const std::string& identifier);

private slots:
    /// The service's NotificationClosed(id, reason).
    void notificationClosed(uint id, uint reason);
    /// The service's ActionInvoked(id, key).
    void actionInvoked(uint id, const QString& key);

private:
    /// A Notify call answered with `id` (0 when it failed).
    void notifyAnswered(std::uint32_t id, const std::optional<std::string>& identifier);
    /// Handles the close of one of ours.
    void closedOwn(std::uint32_t id);
    /// Asks the service to close `id`, whose close was already told.
    void closeOnService(std::uint32_t id);
    /// Asks the service what it can show (GetCapabilities), without waiting.
    void askCapabilities();

    QDBusConnection bus_;                           ///< the session bus
    ClosedHandler onClosed_;                        ///< told of each close
    ActionHandler onAction_;                        ///< told of each action
    std::function<void()> serviceChanged_;          ///< told when the service comes or goes
    bool showsActions_ = false;                     ///< "actions" is a capability
    std::set<std::string> withdrawOnAnswer_;        ///< withdrawn before their Notify was answered
    std::multiset<std::string> pendingIdentifiers_; ///< identifiers of unanswered Notify calls
    std::unique_ptr<QDBusServiceWatcher> watcher_;  ///< follows the service's owner
    bool available_ = false;                        ///< a service is there
    bool activatable_ = false;                      ///< the bus starts one on demand
    std::map<std::uint32_t, std::optional<std::string>> posted_; ///< ours on screen: identifier
    std::map<std::string, std::uint32_t> byIdentifier_;          ///< last id of each identifier
    std::set<std::uint32_t> withdrawn_; ///< closed by the relay, not yet confirmed by the service
    std::map<std::uint32_t, std::uint32_t> earlyClosed_; ///< closes seen before the answer
    int awaitingAnswers_ = 0;                            ///< Notify calls not yet answered
};

} // namespace relay
