#pragma once

#include "coordinator/FrontEnd.h"
#include "coordinator/RelayCoordinator.h"
#include "program/CustomerSettings.h"
#include "program/LoginItem.h"
#include "program/XdgOpen.h"
#include "update/UpdateCheck.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {
class SerialPortManager;
class UserDefaults;
} // namespace vantrel

namespace relay {

class RelayLock;
class Resources;
struct ListenOutcome;

/// The application half of the delegate: start-up, the settings stores and the two
/// switches, the login item, the single-instance rule, the welcome notification, and how
/// the process ends. Every operation runs on the main queue (start-up on the main thread
/// before the main queue runs).
class Application final : public CommandSink {
public:
    /// Everything the application is built from; empty or null members take the program's
    /// own values.
    struct Settings {
        /// How the coordinator is made (its front-end, defaults and resources are set from
        /// the members below).
        RelayCoordinatorSettings coordinator;
        /// Where everything is shown (non-owning; required).
        FrontEnd* frontEnd = nullptr;
        /// The user defaults (non-owning; null: the standard store).
        vantrel::UserDefaults* userDefaults = nullptr;
        /// Texts, icon and the shipped Customer property list (non-owning; null: the program's).
        const Resources* resources = nullptr;
        /// The serial port manager told about sleep, wake and termination (non-owning; null:
        /// the shared manager).
        vantrel::SerialPortManager* portManager = nullptr;
        /// The user's Customer property list (empty: CustomerSettings::defaultUserPath()).
        std::filesystem::path customerPath;
        /// Where login items live (empty: LoginItem::defaultAutostartDir()).
        std::filesystem::path autostartDir;
        /// The program a login item starts (empty: this process's executable).
        std::filesystem::path programPath;
        /// The settings folder given with --settings-dir, which the login item passes on
        /// (empty: the user's own, and the usual login item).
        std::filesystem::path instanceSettingsDir;
        /// The running version (empty: the build's version).
        std::string version;
        /// The link's dispatch interval in seconds, applied once the link is bound.
        std::optional<double> dispatchInterval;
        /// Fetches the update server's version file (non-owning; null: no update check, as in
        /// the headless program, which has no menu to ask for one).
        UpdateTransport* updateTransport = nullptr;
        /// Opens the web addresses (non-owning; null: `xdg-open`).
        UrlOpener* urlOpener = nullptr;
        /// Ends the process with a status; called on the main queue (required).
        std::function<void(int status)> exitProcess;
        /// The lock on the settings folder taken at start (non-owning; null: no rule checked).
        /// Held elsewhere, the start shows the "already running" alert and does nothing else.
        const RelayLock* instanceLock = nullptr;
        /// The settings file's fault (readRelayStartOptions), shown in an alert at start: the
        /// program runs with the command line and its defaults meanwhile ("" when none).
        std::string settingsFileError;
        /// Lists the serial devices and says how the port is chosen, for the Headset page
        /// (empty: nothing listed).
        std::function<HeadsetPortsView()> headsetPorts;
        /// Stores the Headset page's choice where the next start reads it: "" when stored,
        /// else why not (empty: nothing can be stored).
        std::function<std::string(const HeadsetPortChoice&)> storeHeadsetChoice;
        /// No one sees alerts (the console): a start where no address can listen ends with
        /// status 1 instead of running on with an alert.
        bool headless = false;
    };

    /// An application with `settings`; nothing runs until applicationDidFinishLaunching.
    explicit Application(Settings settings);
    ~Application() override;

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// The start-up sequence. False when the start went no further: another relay holds the
    /// settings (the alert is shown; its dismissal ends the process with status 3), or the
    /// settings come from a newer relay (said in the log; a headless relay has called
    /// exitProcess(1), the desktop shows an alert whose dismissal does; the guard runs before
    /// anything is written, built or posted, so no welcome notification goes with it).
    bool applicationDidFinishLaunching();
    /// The single-instance rule: the alert when another relay holds the settings' lock, else
    /// the welcome notification.
    void checkProcess();
    /// What the server could bind: says exactly which addresses listen; with none, ends a
    /// headless relay with status 1 and shows an alert otherwise, as it does when another
    /// program holds one of the addresses. On the main queue.
    void serverDidListen(const ListenOutcome& outcome);
    /// Rewrites the Customer property list from the two switches' states.
    void updateInfoList();
    /// One log line of the relay's state, as SIGUSR1 asks for: clients, the headset, the
    /// recording and the raw samples dropped so far. On the main queue.
    std::string statusSummary() const;
    /// Whether failure notifications need the rate limit on this system.
    bool needCheckNotifier() const;

    /// Closes the ports for a system sleep.
    void systemWillSleep();
    /// Reopens them after the wake.
    void systemDidWake();
    /// Ends the process cleanly (SIGINT, SIGTERM): the port manager's termination step, the
    /// recording closed, clients disconnected, then exitProcess(status). Runs at most once.
    void applicationWillTerminate(int status = 0);

    // CommandSink: what the front-end forwards.

    /// Passes the reconnect command to the coordinator.
    void reconnectClick() override;
    /// The start-at-login switch: stores it, adds or removes the login item, rewrites the
    /// Customer property list.
    void switchAutoStart(bool on) override;
    /// The recording switch: stores it, rewrites the Customer property list and acts at once
    /// (off ends the running recording, on starts one while a headset port is open).
    void switchLogging(bool on) override;
    /// The notifications switch: stores it; off, the front-end shows no notification.
    void switchNotifications(bool on) override;
    /// Takes up the two switches as the user defaults' file holds them now, when another
    /// start stored them: the recording starts or ends at once, the check boxes follow.
    void takeUpStoredSwitches();

    /// Opens the support site in the user's browser.
    void linkSite() override;
    /// Opens the bug-report page in the user's browser.
    void reportBug() override;
    /// Asks the update server for a newer version and tells the user the outcome.
    void checkUpdate() override;
    /// Stops the server and ends the process with status 0; the link is not closed first.
    void exit() override;
    /// Frees one slot of the failure-notification rate limit.
    void notificationClosed(const std::optional<std::string>& identifier) override;
    /// The device folder and its nodes, where clients connect, the log and the recording.
    std::string troubleshootingText() const override;
    /// The serial devices as the settings' listing gives them, and the headset port open now.
    HeadsetPortsView headsetPorts() const override;
    /// Stores the choice and, for a headset or Automatic, applies it at once: the open port
    /// is closed as the relay's own close and the chosen headset opened. A device without a
    /// headset name is named at the next start.
    std::string chooseHeadsetPort(const HeadsetPortChoice& choice) override;
    void watchReadings(std::shared_ptr<ReadingObserver> observer) override;

    /// Full path of the user's Customer property list.
    const std::string& path() const { return path_; }
    /// The running version.
    const std::string& version() const { return version_; }
    /// Last start-at-login state written to the property list.
    bool isAutoStart() const { return isAutoStart_; }
    /// Last recording state written to the property list.
    bool isEnableLogging() const { return isEnableLogging_; }
    /// The names that count as this application for the single-instance rule.
    const std::vector<std::string>& processNameArray() const { return processNameArray_; }
    /// The state the start-at-login switch shows.
    bool autoStartButtonState() const { return autoStartButton_; }
    /// The state the recording switch shows.
    bool loggingButtonState() const { return loggingButton_; }
    /// The coordinator (its start-up steps have run once launching went past the guard).
    RelayCoordinator& coordinator() const { return *coordinator_; }

private:
    /// The user defaults in use.
    vantrel::UserDefaults& defaults() const;
    /// The serial port manager in use.
    vantrel::SerialPortManager& portManager() const;
    /// The localised text of `key`.
    std::string localized(std::string_view key) const;
    /// Posts the welcome notification if a notification service takes it.
    void postWelcomeNotification();
    /// What the status item and window are built from.
    ViewSetup viewSetup() const;
    /// The update check and support links, made at their first use.
    UpdateCheck& updateCheck();

    Settings settings_;                             ///< what the application was made with
    const Resources& resources_;                    ///< texts, icon, shipped files
    CustomerSettings customer_;                     ///< the Customer property list
    LoginItem loginItem_;                           ///< the XDG autostart entry
    std::shared_ptr<RelayCoordinator> coordinator_; ///< the coordinator half
    XdgOpen xdgOpen_;                               ///< the opener when none is given
    std::unique_ptr<UpdateCheck> updateCheck_;      ///< made at first use, from the user defaults

    std::string path_;                          ///< path
    std::string version_;                       ///< version
    bool isAutoStart_ = false;                  ///< isAutoStart
    bool isEnableLogging_ = false;              ///< isEnableLogging
    std::vector<std::string> processNameArray_; ///< processNameArray
    bool autoStartButton_ = false;              ///< the start-at-login switch's state
    bool loggingButton_ = false;                ///< the recording switch's state
    bool terminating_ = false;                  ///< applicationWillTerminate has begun
};

} // namespace relay
