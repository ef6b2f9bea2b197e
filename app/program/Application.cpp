#include "program/Application.h"

#include "coordinator/NotificationNames.h"
#include "platform/Executor.h"
#include "platform/ExitStatus.h"
#include "platform/Log.h"
#include "platform/NumberFormat.h"
#include "platform/UserDefaults.h"
#include "program/NeedCheckNotifier.h"
#include "program/ProcessList.h"
#include "program/RelayLock.h"
#include "program/Resources.h"
#include "program/Troubleshooting.h"
#include "serial/SerialPortManager.h"
#include "server/ClientServer.h"
#include "update/VersionCompare.h"

#include <utility>

namespace relay {
namespace {

// The user defaults' key of the notifications switch; absent, notifications are shown.
constexpr const char* kShowNotificationsKey = "showNotifications";

// The result is kept by reference in resources_, so a Resources object passed in the settings must
// outlive the Application.
const Resources& resourcesOf(const Application::Settings& settings) {
    return settings.resources != nullptr ? *settings.resources : Resources::mainResources();
}

std::filesystem::path shippedCustomerFile(const Resources& resources) {
    auto found = resources.pathForResource("Customer", "plist");
    // When the lookup finds nothing, this still names the place in the resource directory, so the
    // path returned may have no file behind it.
    return found ? *found : resources.directory() / "Customer.plist";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) {
        // The separator goes in once the text has content, so "A" and "B" with " and " give "A and
        // B", and an empty list gives an empty string.
        text += text.empty() ? "" : separator;
        text += part;
    }
    return text;
}

} // namespace

Application::Application(Settings settings)
    : settings_(std::move(settings)), resources_(resourcesOf(settings_)),
      customer_(settings_.customerPath.empty() ? CustomerSettings::defaultUserPath()
                                               : settings_.customerPath,
                shippedCustomerFile(resources_)),
      loginItem_(settings_.autostartDir.empty() ? LoginItem::defaultAutostartDir()
                                                : settings_.autostartDir,
                 settings_.programPath.empty() ? LoginItem::currentProgramPath()
                                               : settings_.programPath,
                 settings_.instanceSettingsDir) {
    settings_.coordinator.frontEnd = settings_.frontEnd;
    // The server binds on its socket queue; what came of it is judged on the main thread.
    settings_.coordinator.server.onListenOutcome = [this](const ListenOutcome& outcome) {
        vantrel::mainQueue().post([this, outcome] { serverDidListen(outcome); });
    };
    settings_.coordinator.userDefaults = &defaults();
    settings_.coordinator.resources = &resources_;
    coordinator_ = RelayCoordinator::create(settings_.coordinator);
    settings_.frontEnd->setCommandSink(this);
}

Application::~Application() {
    // The front end is not owned here and may live on, so it must not keep a pointer to a
    // destroyed sink.
    settings_.frontEnd->setCommandSink(nullptr);
}

vantrel::UserDefaults& Application::defaults() const {
    return settings_.userDefaults != nullptr ? *settings_.userDefaults
                                             : vantrel::standardUserDefaults();
}

std::string Application::localized(std::string_view key) const {
    return resources_.localizedString(key);
}

bool Application::applicationDidFinishLaunching() {
    FrontEnd& frontEnd = *settings_.frontEnd;

    // A copy refused by the single-instance rule writes no setting and binds no port: the
    // rule comes before everything else.
    if (settings_.instanceLock != nullptr && settings_.instanceLock->heldElsewhere()) {
        checkProcess();
        return false;
    }

    // 14, 16: the version guard comes before everything a start shows or writes, so a start
    // it ends posts no welcome beside its alert and leaves the newer relay's settings as they
    // are (no login item, no rewritten switches).
    version_ = settings_.version.empty() ? std::string(VANTREL_VERSION) : settings_.version;
    vantrel::UserDefaults& store = defaults();
    const auto guard = applyVersionGuard(store, version_);
    if (guard.kind == VersionGuardOutcome::Kind::Repaired) {
        vantrel::log(vantrel::LogLevel::Warning,
                     "The version stamp \"" + guard.stored + "\" (defaultVersion) in " +
                         store.path().string() + " is not a version; replaced with " + version_ +
                         ", every other setting kept");
    } else if (guard.kind == VersionGuardOutcome::Kind::Newer) {
        // Settings a newer relay wrote may mean what this one cannot know: it stops, and says
        // why and what to do instead of ending without a word.
        const std::string line = "The settings in " + store.path().string() +
                                 " were written by Vantrel Relay " + guard.stored +
                                 ", newer than this " + version_ + ". Start version " +
                                 guard.stored + " or later, or remove that file to start afresh.";
        vantrel::log(vantrel::LogLevel::Error, line);
        if (settings_.headless) {
            settings_.exitProcess(vantrel::kExitFailure);
        } else {
            frontEnd.showAlert({localized("warning"), line,
                                [this] { settings_.exitProcess(vantrel::kExitFailure); },
                                Alert::Kind::Warning});
        }
        return false;
    }

    // 1-2: the user's copy is the file read and rewritten; it is seeded from the shipped one
    // so that a setting survives a restart.
    const bool damaged = customer_.setAsideIfDamaged();
    customer_.seedIfMissing();
    path_ = customer_.path().string();
    auto switches = customer_.read();
    if (damaged) {
        // The user defaults hold the switches as they were last set (steps 9-13 below store
        // them at every start), so a damaged file loses no choice.
        switches.isAutoStart = defaults().boolForKey("autoStart");
        switches.isEnableLogging = defaults().boolForKey("enableLogging");
        customer_.updateInfoList(switches.isAutoStart, switches.isEnableLogging);
    }
    isAutoStart_ = switches.isAutoStart;
    isEnableLogging_ = switches.isEnableLogging;
    // The recording switch is built showing the stored choice, so that the rewrite of step 12
    // keeps the user's choice instead of turning recording off at every start.
    loggingButton_ = isEnableLogging_;

    // 3-5: relayStatus starts idle in the coordinator without being published; lock is the
    // coordinator's own, made with it and so there before any thread that takes it.
    processNameArray_ = {kProductName};

    // Notifications are shown unless the user switched them off; known before the welcome.
    frontEnd.setNotificationsButtonState(!store.objectForKey(kShowNotificationsKey) ||
                                         store.boolForKey(kShowNotificationsKey));

    // 6-7
    frontEnd.closePreferencesWindow();
    checkProcess();
    if (!settings_.settingsFileError.empty()) {
        // A login autostart must not fail silently: the relay runs, and says what it ignored.
        vantrel::log(vantrel::LogLevel::Error, settings_.settingsFileError);
        frontEnd.showAlert({localized("warning"),
                            settings_.settingsFileError +
                                "\nThe relay runs with the command line's options and its "
                                "defaults until the file is mended.",
                            {},
                            Alert::Kind::Warning});
    }

    // 8
    coordinator_->setClientCount(0);

    // 9-11
    if (!store.objectForKey("autoStart")) {
        loginItem_.addAppAsLoginItem();
    }
    store.setBoolForKey(isAutoStart_, "autoStart");
    store.synchronize();
    autoStartButton_ = store.boolForKey("autoStart");
    frontEnd.setAutoStartButtonState(autoStartButton_);

    // 12
    switchAutoStart(autoStartButton_);

    // 13
    store.setBoolForKey(isEnableLogging_, "enableLogging");
    store.synchronize();
    loggingButton_ = store.boolForKey("enableLogging");
    frontEnd.setLoggingButtonState(loggingButton_);

    // 15
    frontEnd.initView(viewSetup());

    // 17-19
    coordinator_->createSerialPort();
    coordinator_->bindLink();
    if (settings_.dispatchInterval && coordinator_->vantrel() != nullptr) {
        coordinator_->vantrel()->setDispatchInterval(*settings_.dispatchInterval);
    }
    coordinator_->createServer();

    // 20-21: headsetRequested starts NO in the coordinator.
    coordinator_->createRetryTimer();

    // 22-23: headsetPortName and errorCount start empty and 0 in the coordinator.
    coordinator_->setNotificationsLimited(needCheckNotifier());
    return true;
}

void Application::checkProcess() {
    processNameArray_.push_back(processName());
    const RelayLock* instance = settings_.instanceLock;
    // No lock object in the settings means the single-instance rule is not applied, and the
    // welcome is posted.
    if (instance != nullptr && instance->heldElsewhere()) {
        Alert alert;
        alert.messageText = localized("information");
        // The text is shown as it stands: a translation is no format string to expand.
        alert.informativeText = localized("VRXRunning");
        // The exit is tied to the dismissal, so the user can read the reason before the process
        // goes.
        alert.onDismiss = [this] { settings_.exitProcess(vantrel::kExitAnotherRelay); };
        settings_.frontEnd->showAlert(std::move(alert));
        return;
    }
    postWelcomeNotification();
}

void Application::serverDidListen(const ListenOutcome& outcome) {
    const std::string port =
        vantrel::formatInt(outcome.port != 0 ? outcome.port : settings_.coordinator.server.port);
    std::vector<std::string> failures;
    std::vector<std::string> taken;
    for (const auto& failure : outcome.failures) {
        failures.push_back(failure.address + ": " + failure.error.message());
        if (failure.taken) {
            taken.push_back(failure.address);
        }
    }
    // The port bound, not the one asked for: 0 asks for any free one, and relay.conf or the
    // command line may name another than the usual.
    settings_.frontEnd->setListeningPort(outcome.listening.empty() ? 0 : outcome.port);
    if (outcome.listening.empty()) {
        const std::string line = "Not listening on port " + port +
                                 ", no application can reach the relay (" + joined(failures, "; ") +
                                 ")";
        vantrel::log(vantrel::LogLevel::Error, line);
        if (settings_.headless) {
            applicationWillTerminate(vantrel::kExitFailure);
            return;
        }
        settings_.frontEnd->showAlert({localized("warning"), line, {}, Alert::Kind::Warning});
        return;
    }
    std::string line = "Listening on port " + port + ": " + joined(outcome.listening, " and ");
    if (outcome.failures.empty()) {
        vantrel::log(line);
        return;
    }
    std::vector<std::string> addresses;
    for (const auto& failure : outcome.failures) {
        addresses.push_back(failure.address);
    }
    line += " only; " + joined(addresses, " and ") +
            (taken.size() == addresses.size() ? (addresses.size() == 1 ? " is taken" : " are taken")
                                              : " cannot be served") +
            " (" + joined(failures, "; ") + ")";
    vantrel::log(vantrel::LogLevel::Warning, line);
    // Another program answers the clients that try a taken address: worth an alert. An address
    // the machine lacks (no IPv6) is only said in the log.
    if (!taken.empty() && !settings_.headless) {
        settings_.frontEnd->showAlert({localized("warning"), line, {}, Alert::Kind::Warning});
    }
}

void Application::postWelcomeNotification() {
    FrontEnd& frontEnd = *settings_.frontEnd;
    if (!frontEnd.registerNotificationDelegate()) {
        return;
    }
    Notification notification;
    notification.title = localized("welcome");
    notification.description = localized("vrxStarted");
    notification.name = kPostedNotificationName;
    notification.iconData = resources_.notificationIcon();
    notification.urgency = Notification::Urgency::Low;
    frontEnd.postNotification(notification);
}

ViewSetup Application::viewSetup() const {
    ViewSetup setup;
    setup.statusImage = "status_idle";
    setup.clientCountTitle = localized("noConnectedApp");
    setup.headsetStateTitle = localized("headsetLineNotFound");
    setup.reconnectTitle = localized("reconnect");
    setup.preferencesTitle = localized("preferences");
    setup.showSignalTitle = localized("showSignal");
    setup.supportSiteTitle = localized("supportSite");
    setup.reportBugTitle = localized("reportBug");
    setup.checkUpdateTitle = localized("checkUpdate");
    setup.exitTitle = localized("exit");
    setup.appName = localized("appName");
    setup.version = version_;
    setup.website = UpdateAddresses::fromDefaults(defaults()).supportPage();
    return setup;
}

std::string Application::statusSummary() const {
    const auto* server = coordinator_->server();
    const auto clients = server != nullptr ? server->acceptCount() : 0;
    std::string headset;
    switch (coordinator_->relayStatus()) {
    case RelayStatusConnected:
        headset = "connected";
        break;
    case RelayStatusConnecting:
        headset = "connecting";
        break;
    case RelayStatusFailed:
        headset = "not connected";
        break;
    default:
        headset = "idle";
        break;
    }
    const auto* link = coordinator_->vantrel();
    const bool writing = link != nullptr && link->isRecording();
    return "Status summary: " + vantrel::formatInt(clients) +
           (clients == 1 ? " client" : " clients") + ", headset " + headset +
           ", recording to file " + (loggingButton_ ? "on" : "off") +
           (writing ? " (writing)" : "") + ", " +
           vantrel::formatInt(static_cast<long long>(coordinator_->droppedRawRecords())) +
           " raw samples dropped";
}

bool Application::needCheckNotifier() const {
    // The relay:: prefix selects the free function; without it this method would call itself.
    return relay::needCheckNotifier();
}

// Both switches are written each time, taken from the button members. A caller must therefore
// update its button member first, or the old value goes into the file.
void Application::updateInfoList() {
    isAutoStart_ = autoStartButton_;
    isEnableLogging_ = loggingButton_;
    customer_.updateInfoList(isAutoStart_, isEnableLogging_);
}

void Application::switchAutoStart(bool on) {
    // The front end is told only of a change, but everything below runs regardless, so calling
    // with the current value still refreshes the store, login item and file.
    if (autoStartButton_ != on) {
        autoStartButton_ = on;
        settings_.frontEnd->setAutoStartButtonState(on);
    }
    vantrel::UserDefaults& store = defaults();
    store.setBoolForKey(on, "autoStart");
    store.synchronize();
    // The login item follows the value read back from the store, so the two agree even if the
    // store did not take the new one.
    if (store.boolForKey("autoStart")) {
        loginItem_.addAppAsLoginItem();
    } else {
        loginItem_.deleteAppFromLoginItem();
    }
    updateInfoList();
}

void Application::switchLogging(bool on) {
    if (loggingButton_ != on) {
        loggingButton_ = on;
        settings_.frontEnd->setLoggingButtonState(on);
    }
    vantrel::UserDefaults& store = defaults();
    store.setBoolForKey(on, "enableLogging");
    store.synchronize();
    updateInfoList();
    coordinator_->applyRecordingSwitch();
}

void Application::takeUpStoredSwitches() {
    vantrel::UserDefaults& store = defaults();
    // Read aside: the store's own load would set a damaged file aside under the writer.
    const auto file = vantrel::readPropertyListFile(store.path());
    if (!file.dictionary) {
        return;
    }
    const auto stored = [&](std::string_view key) -> std::optional<bool> {
        const auto it = file.dictionary->find(key);
        if (it == file.dictionary->end()) {
            return std::nullopt;
        }
        return vantrel::plistBoolValue(it->second);
    };
    // The other start has written both stores and the login item: only this relay's own
    // state follows, and the memory store, so its next write does not put the old value back.
    if (const auto on = stored("autoStart"); on && *on != store.boolForKey("autoStart")) {
        store.setBoolForKey(*on, "autoStart");
        autoStartButton_ = isAutoStart_ = *on;
        settings_.frontEnd->setAutoStartButtonState(*on);
        vantrel::log(std::string("Start at login (autoStart) was switched ") +
                     (*on ? "on" : "off") + " by another start");
    }
    if (const auto on = stored("enableLogging"); on && *on != store.boolForKey("enableLogging")) {
        store.setBoolForKey(*on, "enableLogging");
        loggingButton_ = isEnableLogging_ = *on;
        settings_.frontEnd->setLoggingButtonState(*on);
        vantrel::log(std::string("Recording (enableLogging) was switched ") + (*on ? "on" : "off") +
                     " by another start");
        coordinator_->applyRecordingSwitch();
    }
}

void Application::switchNotifications(bool on) {
    vantrel::UserDefaults& store = defaults();
    store.setBoolForKey(on, kShowNotificationsKey);
    store.synchronize();
    settings_.frontEnd->setNotificationsButtonState(on);
}

void Application::reconnectClick() {
    coordinator_->reconnectClick();
}

UpdateCheck& Application::updateCheck() {
    if (!updateCheck_) {
        UpdateCheck::Settings check;
        check.transport = settings_.updateTransport;
        check.opener = settings_.urlOpener != nullptr ? settings_.urlOpener : &xdgOpen_;
        check.showAlert = [this](Alert alert) { settings_.frontEnd->showAlert(std::move(alert)); };
        check.localized = [this](std::string_view key) { return localized(key); };
        check.localVersion = version_;
        updateCheck_ = std::make_unique<UpdateCheck>(std::move(check),
                                                     UpdateAddresses::fromDefaults(defaults()));
    }
    return *updateCheck_;
}

void Application::watchReadings(std::shared_ptr<ReadingObserver> observer) {
    coordinator_->setReadingObserver(std::move(observer));
}

void Application::linkSite() {
    updateCheck().linkSite();
}

void Application::reportBug() {
    updateCheck().reportBug();
}

void Application::checkUpdate() {
    updateCheck().checkUpdate();
}

std::string Application::troubleshootingText() const {
    auto report =
        makeTroubleshootingReport(settings_.coordinator.deviceDirectory, coordinator_->server(),
                                  coordinator_->recordingState(), version_);
    report.headsetFailure = coordinator_->headsetFailureText();
    return report.text(resources_);
}

void Application::notificationClosed(const std::optional<std::string>& identifier) {
    coordinator_->notificationClosed(identifier);
}

void Application::exit() {
    if (auto* server = coordinator_->server()) {
        server->stop();
    }
    portManager().stopWatching(); // the end removes the directory of --device
    settings_.exitProcess(0);
}

vantrel::SerialPortManager& Application::portManager() const {
    return settings_.portManager != nullptr ? *settings_.portManager
                                            : vantrel::SerialPortManager::sharedSerialPortManager();
}

void Application::systemWillSleep() {
    coordinator_->closePortsOnPurpose([this] { portManager().systemWillSleep(); });
}

void Application::systemDidWake() {
    portManager().systemDidWake();
}

void Application::applicationWillTerminate(int status) {
    if (terminating_) {
        return;
    }
    terminating_ = true;
    vantrel::log("Ending: closing the headset port and disconnecting clients");
    coordinator_->applicationWillTerminate();
    // The removal handling of each port runs here, each port closed when it returns; what it
    // sets off (the closed notice, the recording's end) runs before the task queued behind it.
    portManager().applicationWillTerminate();
    vantrel::mainQueue().post([this, status] {
        if (auto* link = coordinator_->vantrel(); link != nullptr && link->isRecording()) {
            link->endRecording();
        }
        coordinator_->stop();
        settings_.exitProcess(status);
    });
}

std::string Application::chooseHeadsetPort(const HeadsetPortChoice& choice) {
    if (!settings_.storeHeadsetChoice) {
        return "there is no settings file to store the choice in";
    }
    if (auto error = settings_.storeHeadsetChoice(choice); !error.empty()) {
        vantrel::log(vantrel::LogLevel::Warning, "The headset port was not chosen: " + error);
        return error;
    }
    using Kind = HeadsetPortChoice::Kind;
    if (choice.kind == Kind::Device) {
        vantrel::log("The device " + choice.path + " is named " + choice.name +
                     " in relay.conf; the relay opens it from its next start");
        return "";
    }
    const std::string pin = choice.kind == Kind::Automatic ? "" : choice.name;
    vantrel::log(pin.empty() ? std::string("Headset chosen in the preferences: any headset found")
                             : "Headset chosen in the preferences: tty." + pin);
    coordinator_->switchHeadset(pin.empty() ? "" : "tty." + pin,
                                [this, &pin] { portManager().setOnlyDevice(pin); });
    return "";
}

HeadsetPortsView Application::headsetPorts() const {
    HeadsetPortsView view = settings_.headsetPorts ? settings_.headsetPorts() : HeadsetPortsView{};
    view.portInUse = coordinator_->headsetPortName();
    return view;
}

} // namespace relay
