#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class ReadingObserver;

/// A port the user may choose on the preferences' Headset page.
struct HeadsetPortChoice {
    /// What choosing it stores.
    enum class Kind {
        Automatic, ///< no pin: whichever headset the relay finds
        Headset,   ///< the pin to the headset node tty.<name>
        Device,    ///< a serial device without a headset name, named `name` at `path`
    };
    Kind kind = Kind::Automatic;
    std::string name; ///< Headset: <Name> of tty.<Name>; Device: the name it is given
    std::string path; ///< the device
    bool operator==(const HeadsetPortChoice&) const = default;
};

/// What the preferences' Headset page shows.
struct HeadsetPortsView {
    /// How the port the relay opens is chosen.
    enum class Rule {
        Any,    ///< whichever headset is found in `subject`, the device directory
        Pinned, ///< the pin to `subject` (tty.<Name>)
        Named,  ///< the devices named in `subject` ("tty.<Name> = PATH", a line each)
    };
    /// What a listed port is to the relay.
    enum class Role {
        None,            ///< a serial device without a headset name
        Connects,        ///< a headset the relay connects
        Pinned,          ///< the pinned headset, the only one opened
        PinnedElsewhere, ///< a headset never opened: the relay is pinned to another
        NeverConnected,  ///< a headset candidate of a model the relay never connects
    };
    /// One listed port.
    struct Port {
        std::string node;         ///< tty.<Name>, or "" for a device without a headset name
        std::string path;         ///< the device (where a link points after " -> ")
        Role role = Role::None;   ///< what it is to the relay
        HeadsetPortChoice choice; ///< what choosing it stores
    };

    std::string portInUse;   ///< the headset port open now, "" when none is
    Rule rule = Rule::Any;   ///< how the port is chosen
    std::string subject;     ///< what `rule` names
    std::string origin;      ///< the relay.conf line that sets it ("FILE:LINE: key value")
    std::string commandLine; ///< the command line's option that sets it, "" when none does
    std::optional<HeadsetPortChoice> chosen; ///< what the page's choice stands on now
    std::vector<Port> ports;                 ///< the serial devices, as --list-ports has them
    std::string unreadable;                  ///< why the device directory cannot be read
};

/// The user's commands, which a front-end forwards to the core. The core's sink is called on
/// the main queue (the desktop's GUI calls a sink that carries each command there).
class CommandSink {
public:
    virtual ~CommandSink() = default;

    /// The reconnect entry of the status menu was chosen.
    virtual void reconnectClick() = 0;
    /// The start-at-login switch now shows `on`.
    virtual void switchAutoStart(bool on) = 0;
    /// The recording switch now shows `on`.
    virtual void switchLogging(bool on) = 0;
    /// The notifications switch now shows `on`.
    virtual void switchNotifications(bool on) { (void)on; }
    /// The support-site entry was chosen.
    virtual void linkSite() = 0;
    /// The bug-report entry was chosen.
    virtual void reportBug() = 0;
    /// The update-check entry was chosen.
    virtual void checkUpdate() = 0;
    /// The quit entry was chosen (also the end of the second-instance alert).
    virtual void exit() = 0;
    /// The notification service reports that a posted notification went: expired, dismissed
    /// or closed; `identifier` is the one it was posted with.
    virtual void notificationClosed(const std::optional<std::string>& identifier) = 0;
    /// What the troubleshooting page shows, as plain text (also what its copy button copies).
    virtual std::string troubleshootingText() const { return {}; }
    /// What the Headset page shows: the port in use, how it is chosen, the serial devices.
    virtual HeadsetPortsView headsetPorts() const { return {}; }
    /// The Headset page's choice: stores it in relay.conf and applies it at once; "" when
    /// done, else why not (English).
    virtual std::string chooseHeadsetPort(const HeadsetPortChoice& choice) {
        (void)choice;
        return {};
    }
    /// The signal window opened (`observer` sees the relay's records from now on) or closed
    /// (null).
    virtual void watchReadings(std::shared_ptr<ReadingObserver> observer) { (void)observer; }
};

/// The texts and state a front-end needs to build its status item, menu and window.
struct ViewSetup {
    std::string statusImage;       ///< the icon at start, "status_idle"
    std::string clientCountTitle;  ///< entry 0, the text of "noConnectedApp"
    std::string headsetStateTitle; ///< the headset line under it, "headsetLineNotFound"
    std::string reconnectTitle;    ///< entry 1, hidden at start, "reconnect"
    std::string preferencesTitle;  ///< entry 3, "preferences"
    std::string showSignalTitle;   ///< entry 4, "showSignal"
    std::string supportSiteTitle;  ///< entry 5, "supportSite"
    std::string reportBugTitle;    ///< entry 6, "reportBug"
    std::string checkUpdateTitle;  ///< entry 7, "checkUpdate"
    std::string exitTitle;         ///< entry 9, "exit"
    std::string appName;           ///< the preferences window's name text, "appName"
    std::string version;           ///< the preferences window's version text
    std::string website;           ///< the support site, named on the about page
};

/// One desktop notification, with the service's eight arguments.
struct Notification {
    /// How pressing it is: a service keeps a critical notice until it is closed.
    enum class Urgency { Low = 0, Normal = 1, Critical = 2 };
    /// A button of the notice, where the service shows buttons.
    struct Action {
        std::string key;   ///< what the front-end is told when it is chosen
        std::string label; ///< its text
    };

    std::string title;                                         ///< headline
    std::string description;                                   ///< body text
    std::string name;                                          ///< a registered notification name
    std::shared_ptr<const std::vector<std::uint8_t>> iconData; ///< image bytes, may be null
    int priority = 0;                                          ///< always 0 from the relay
    bool sticky = false;                                       ///< always NO from the relay
    std::optional<std::string> identifier;                     ///< tag, absent for some posts
    Urgency urgency = Urgency::Normal;                         ///< how pressing it is
    std::vector<Action> actions;                               ///< its buttons, in order
};

/// The action keys of the failure warning: the status menu's reconnect command, and the
/// preferences window on its troubleshooting page.
inline constexpr std::string_view kReconnectAction = "reconnect";
inline constexpr std::string_view kTroubleshootingAction = "troubleshooting";

/// An alert: the default button only, or a choice of two when `acceptTitle` is set.
struct Alert {
    /// What the alert is about, which chooses its icon.
    enum class Kind { Information, Warning };

    std::string messageText;         ///< the headline
    std::string informativeText;     ///< the explanation
    std::function<void()> onDismiss; ///< runs on the main queue once dismissed; may be empty
    Kind kind = Kind::Information;   ///< warnings and failures are Warning
    // Initialised here, so that a brace list naming the first members only leaves them empty
    // without a word from the compiler.
    std::string acceptTitle{};        ///< the default button's title; empty: the usual OK
    std::string rejectTitle{};        ///< the second button's title, shown with `acceptTitle`
    std::function<void()> onAccept{}; ///< runs once the default button was chosen; may be empty
    /// Alerts of one non-empty group never stack: another one of the group raises the alert
    /// on screen instead of showing itself.
    std::string group{};
};

/// What the core shows through a desktop or a console. Every call comes on the main queue;
/// the front-end renders and decides nothing.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    /// Receives the user's commands from now on; the sink outlives the front-end's use of it.
    virtual void setCommandSink(CommandSink* sink) = 0;
    /// Builds the status item (icon and menu, reconnect entry hidden) and prepares the
    /// preferences window on its general page.
    virtual void initView(const ViewSetup& setup) = 0;
    /// Closes the preferences window.
    virtual void closePreferencesWindow() = 0;
    /// Shows the start-at-login switch on or off.
    virtual void setAutoStartButtonState(bool on) = 0;
    /// Shows the recording switch on or off.
    virtual void setLoggingButtonState(bool on) = 0;
    /// Shows the notifications switch on or off; off, a desktop shows no notification.
    virtual void setNotificationsButtonState(bool on) { (void)on; }
    /// Shows this icon in the status item (an image resource name).
    virtual void setStatusImage(const std::string& imageName) = 0;
    /// Shows or hides the reconnect entry.
    virtual void setReconnectItemHidden(bool hidden) = 0;
    /// Retitles entry 0, the client-count entry.
    virtual void setClientCountTitle(const std::string& title) = 0;
    /// Retitles the disabled line under entry 0 that says the headset's state; a front-end
    /// without a menu ignores it (its log has the status already).
    virtual void setHeadsetStateLine(const std::string& line) { static_cast<void>(line); }
    /// Registers the relay with the notification service; false when there is none.
    virtual bool registerNotificationDelegate() = 0;
    /// Posts a notification; false when no service takes it (nothing was posted).
    virtual bool postNotification(const Notification& notification) = 0;
    /// Shows an alert; its onDismiss runs later, never inside this call.
    virtual void showAlert(Alert alert) = 0;
    /// The TCP port applications connect to, once the server has listened (0: no address
    /// listens); a front-end without a place for it ignores it.
    virtual void setListeningPort(std::uint16_t port) { static_cast<void>(port); }
    /// Brings the preferences window to the front (another start asked for it); a front-end
    /// without one ignores it.
    virtual void showPreferencesWindow() {}
    /// Takes the notification posted with `identifier` off the screen, if it is still there.
    virtual void withdrawNotification(const std::string& identifier) { (void)identifier; }
};

} // namespace relay
