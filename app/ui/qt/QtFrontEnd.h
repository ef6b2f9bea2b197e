#pragma once

#include "coordinator/FrontEnd.h"
#include "ui/qt/PreferencesQuestions.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QTimer;

namespace relay {

class DesktopNotifications;
class PreferencesWindow;
class StatusNotifierItem;
class SignalWindow;
class Resources;

/// The desktop front-end: a tray icon with the status menu, freedesktop notifications,
/// alerts that never block the main queue, and the preferences window. It shows what the core
/// tells it and forwards the menu's commands; every call comes on the GUI thread (in the
/// desktop program the core's calls are brought there by EngineFrontEnd, which also takes the
/// commands and the preferences window's questions to the core). An alert's end actions run
/// on the main queue.
///
/// The tray icon is made once a tray host is there: a StatusNotifierWatcher with a host on
/// the session bus gets the program's own StatusNotifierItem (asking for attention while the
/// relay has failed), else an X11 tray gets a QSystemTrayIcon; it waits up to `trayWait` for
/// one (a panel that starts after the relay at login); with none by then it shows the
/// preferences window with a Quit button instead and goes on looking for the whole run, the
/// icon replacing the window when a panel comes. Either way a left click opens the signal
/// window and a right click the status menu.
///
/// With the notifications switch off, a notification is only logged. An alert carries the
/// icon of its kind and is wide enough for its title; alerts of one group never stack.
class QtFrontEnd final : public QObject, public FrontEnd {
public:
    /// How long to wait for a tray host.
    static constexpr std::chrono::milliseconds kDefaultTrayWait{10000};

    /// A front-end showing `resources`' icons (which must outlive it), with notifications and
    /// the tray host's look-up on `sessionBus` (none: neither, as on a desktop without a bus).
    QtFrontEnd(const Resources& resources, std::optional<QDBusConnection> sessionBus,
               std::chrono::milliseconds trayWait = kDefaultTrayWait);
    ~QtFrontEnd() override;

    QtFrontEnd(const QtFrontEnd&) = delete;
    QtFrontEnd& operator=(const QtFrontEnd&) = delete;

    // FrontEnd
    void setCommandSink(CommandSink* sink) override { sink_.store(sink); }
    void initView(const ViewSetup& setup) override;
    void closePreferencesWindow() override;
    void setAutoStartButtonState(bool on) override;
    void setLoggingButtonState(bool on) override;
    void setNotificationsButtonState(bool on) override;
    void setStatusImage(const std::string& imageName) override;
    void setReconnectItemHidden(bool hidden) override;
    void setClientCountTitle(const std::string& title) override;
    void setHeadsetStateLine(const std::string& line) override;
    bool registerNotificationDelegate() override;
    bool postNotification(const Notification& notification) override;
    void showAlert(Alert alert) override;
    void setListeningPort(std::uint16_t port) override;
    void showPreferencesWindow() override;
    void withdrawNotification(const std::string& identifier) override;

    /// The log line of a notification, `shown` or kept off the screen by the switch (any
    /// thread: the core writes it in its own order).
    static void logNotification(const Notification& notification, bool shown);
    /// The log line of an alert (any thread).
    static void logAlert(const Alert& alert);
    /// postNotification without its log line.
    bool presentNotification(const Notification& notification);
    /// showAlert without its log line.
    void presentAlert(Alert alert);
    /// Whether a notification posted now would be sent (the switch aside).
    bool notificationServiceTakesPosts() const;
    /// Runs `changed` whenever the notification service comes or goes (empty: nothing runs).
    void setNotificationServiceChanged(std::function<void()> changed);
    /// Where the preferences window's questions go (GUI thread): to a core on another thread
    /// that answers later; null (the start), to the command sink, which answers at once.
    void setPreferencesQuestions(PreferencesQuestions* questions) { questions_ = questions; }

    /// The status menu (null before initView).
    QMenu* statusMenu() const { return statusMenu_.get(); }
    /// The reconnect entry (null before initView).
    QAction* reconnectItem() const { return reconnectItem_; }
    /// The X11 tray icon once an X11 tray was found, else null.
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    /// The bus tray item once a panel's watcher was found, else null.
    StatusNotifierItem* busStatusItem() const { return busItem_.get(); }
    /// The status item's tooltip: the menu's first entry and, under it, the headset line.
    QString toolTip() const;
    /// The image resource the status item shows now.
    const std::string& statusImageName() const { return statusImage_; }
    /// The preferences window (made on first use).
    PreferencesWindow& preferencesWindow();
    /// The signal window (made on first use).
    SignalWindow& signalWindow();
    /// The alerts on screen, oldest first.
    std::list<QMessageBox*> openAlerts() const;

private:
    /// One look for a tray host; makes the icon when one is there or the wait is over.
    void lookForTrayHost();
    /// Makes the X11 tray icon once an X11 tray was seen.
    void createStatusItem();
    /// Makes the bus tray item once a watcher with a host was seen.
    void createBusStatusItem();
    /// The look for a tray is over: the icon is there.
    void trayFound();
    /// The wait is over without a tray: shows the window with Quit; the looks go on.
    void showTrayFallback();
    /// Gives the status item, if there is one, the tooltip of the lines shown now.
    void updateToolTip();
    /// One of a notification's actions was chosen.
    void notificationAction(const std::string& action);
    /// Runs `command` on the sink, if one is set.
    template <class Command> void forward(Command command) {
        if (CommandSink* sink = sink_.load()) {
            command(*sink);
        }
    }

    const Resources& resources_;                          ///< icons
    std::optional<QDBusConnection> sessionBus_;           ///< tray host and notifications
    std::atomic<CommandSink*> sink_{nullptr};             ///< receives the commands
    PreferencesQuestions* questions_ = nullptr;           ///< answers the window's questions
    std::unique_ptr<DesktopNotifications> notifications_; ///< the notification service
    std::unique_ptr<QMenu> statusMenu_;                   ///< the status menu
    QAction* clientCountItem_ = nullptr;                  ///< entry 0 (owned by the menu)
    QAction* headsetStateItem_ = nullptr;                 ///< the headset line (menu's)
    QAction* reconnectItem_ = nullptr;                    ///< the reconnect entry (menu's)
    std::unique_ptr<QSystemTrayIcon> statusItem_;         ///< the X11 tray icon, once made
    std::unique_ptr<StatusNotifierItem> busItem_;         ///< the bus tray item, once made
    std::string statusImage_;                             ///< the icon shown now
    std::string clientCountLine_;                         ///< entry 0's text, unescaped
    std::string headsetStateLine_;                        ///< the headset line, unescaped
    std::unique_ptr<PreferencesWindow> preferences_;      ///< made on first use
    std::unique_ptr<SignalWindow> signal_;                ///< made on first use
    ViewSetup setup_;                                     ///< what initView was given
    std::unique_ptr<QTimer> trayLook_;                    ///< paces the looks for a host
    std::chrono::steady_clock::time_point trayDeadline_;  ///< end of the wait
    std::chrono::milliseconds trayWait_;                  ///< how long to wait
    bool trayLookPending_ = false;                        ///< a bus question is on its way
    bool fallbackShown_ = false;                          ///< the window stands in for the tray
    bool busItemRefused_ = false;                         ///< the bus would not take the item
    std::list<std::unique_ptr<QMessageBox>> alerts_;      ///< alerts on screen
    bool showNotifications_ = true;                       ///< the notifications switch
};

} // namespace relay
