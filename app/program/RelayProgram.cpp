#include "program/RelayProgram.h"

#include "coordinator/HeadsetPortFinder.h"
#include "platform/Clock.h"
#include "platform/DescriptorWatch.h"
#include "platform/Executor.h"
#include "platform/ExitStatus.h"
#include "platform/Log.h"
#include "platform/NumberFormat.h"
#include "platform/OptionParser.h"
#include "platform/UniqueFd.h"
#include "platform/UserDefaults.h"
#include "program/Application.h"
#include "program/CommandLine.h"
#include "program/CustomerSettings.h"
#include "program/InstanceSocket.h"
#include "program/LoginItem.h"
#include "program/NamedDeviceDirectory.h"
#include "program/PortListing.h"
#include "program/RelayLock.h"
#include "program/RelaySettingsFile.h"
#include "program/Resources.h"
#include "program/SettingsWatcher.h"
#include "program/SleepWatcher.h"
#include "serial/SerialDeviceRegistry.h"
#include "serial/SerialPortManager.h"
#include "server/ClientServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <malloc.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// How long the end waits for standard error to take the last log lines: a reader that takes
// nothing must not keep the relay from ending.
constexpr auto kLogFlushAtEnd = std::chrono::milliseconds(500);

// Every client costs a descriptor: the usual soft limit of 1024 would turn the thousandth
// client away on a system that allows far more, so the relay takes what the hard limit allows,
// as servers do.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Whether the process runs under a finite address-space limit (ulimit -v, prlimit --as).
bool addressSpaceLimited() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// The limits a start that ran out of something may have met, for its message: each finite
// soft limit on processes, address space and descriptors ("" when none is set).
std::string limitsText() {
    std::string text;
    const auto add = [&text](int resource, const char* name, rlim_t unit, const char* units) {
        rlimit limit{};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            text += (text.empty() ? " (limits: " : ", ") + std::string(name) + " " +
                    vantrel::formatInt(static_cast<long long>(limit.rlim_cur / unit)) + units;
        }
    };
    add(RLIMIT_NPROC, "processes of the user", 1, "");
    add(RLIMIT_AS, "address space", 1024 * 1024, " MiB");
    add(RLIMIT_NOFILE, "open files", 1, "");
    return text.empty() ? text : text + ")";
}

// The signals the watcher takes (SIGINT, SIGTERM and SIGHUP end the relay, SIGUSR1 asks for a
// status summary); they are blocked in every thread and read from a signalfd on the core loop,
// so no work is ever done inside a signal handler.
sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The terminal or session that started the relay went away: end as cleanly as for TERM.
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

// Signals a daemon may be sent by scripts, service managers and tools that mean nothing to the
// relay: by default each would end it at once, without its clean end. A file-size limit then
// fails the write that crossed it (said like any other write error) instead of killing.
void ignoreUnusedSignals() {
    for (const int signo :
         {SIGPIPE, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXFSZ}) {
        std::signal(signo, SIG_IGN);
    }
}

const char* signalName(int signo) {
    switch (signo) {
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "SIGTERM";
    }
}

// Takes the watched signals on the core loop, from a signalfd: hands the first termination
// signal to the main queue (a second one while the clean end is under way ends the process at
// once) and each SIGUSR1's summary too.
class SignalWatcher {
public:
    SignalWatcher(std::function<void()> onTerminate, std::function<void()> onStatus)
        : onTerminate_(std::move(onTerminate)), onStatus_(std::move(onStatus)) {
        const sigset_t set = watchedSignals();
        vantrel::UniqueFd signals(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
        if (!signals) {
            throw std::system_error(errno, std::system_category(),
                                    "cannot take the signals SIGINT, SIGTERM and SIGHUP");
        }
        if (const auto error =
                watch_.start(std::move(signals), [this](int fd) { signalsArrived(fd); })) {
            throw std::system_error(error, "cannot take the signals SIGINT, SIGTERM and SIGHUP");
        }
    }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void signalsArrived(int fd) {
        signalfd_siginfo info{};
        while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int signo = static_cast<int>(info.ssi_signo);
            if (signo == SIGUSR1) {
                vantrel::mainQueue().post(onStatus_);
                continue;
            }
            if (received_) {
                vantrel::log("Second termination signal: ending at once");
                vantrel::flushLog(kLogFlushAtEnd);
                std::fflush(stdout);
                ::_exit(1);
            }
            received_ = true;
            vantrel::log(std::string("Received ") + signalName(signo) + ", ending");
            vantrel::mainQueue().post(onTerminate_);
        }
    }

    std::function<void()> onTerminate_; ///< posted to the main queue on the first signal
    std::function<void()> onStatus_;    ///< posted to the main queue on each SIGUSR1
    bool received_ = false;             ///< a termination signal came (the loop's)
    vantrel::DescriptorWatch watch_;    ///< the core loop's wait on the signalfd
};

int usageError(const std::string& program, const std::string& message) {
    std::cerr << vantrel::usageErrorText(program, message);
    return vantrel::kExitUsage;
}

// The settings folder given with --settings-dir as an absolute path (a login item or a unit
// starts the relay elsewhere), or empty for the user's own folder.
std::filesystem::path instanceSettingsDir(const relay::RelayOptions& options) {
    if (options.settingsDir.empty() || relay::instanceName(options.settingsDir).empty()) {
        return {};
    }
    return std::filesystem::absolute(options.settingsDir).lexically_normal();
}

// --auto-start and --enable-logging given alone: both stores hold the switch as the
// preferences' check box would leave it (and the login item follows), with no relay run. A
// relay running on the folder sees the defaults' file change and takes the switch up.
int storeSwitches(const std::string& program, const relay::RelayOptions& options) {
    const auto folder = relay::settingsDirectoryOf(options);
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    vantrel::UserDefaults store(folder / "defaults.plist");
    const relay::Resources& resources = relay::Resources::mainResources();
    const auto shipped = resources.pathForResource("Customer", "plist")
                             .value_or(resources.directory() / "Customer.plist");
    const relay::CustomerSettings customer(folder / "Customer.plist", shipped);
    customer.setAsideIfDamaged();
    customer.seedIfMissing();
    auto switches = customer.read();
    std::vector<std::string> told;
    if (options.autoStart) {
        store.setBoolForKey(*options.autoStart, "autoStart");
        switches.isAutoStart = *options.autoStart;
        told.push_back(std::string("start at login (autoStart) ") +
                       (*options.autoStart ? "on" : "off"));
    }
    if (options.enableLogging) {
        store.setBoolForKey(*options.enableLogging, "enableLogging");
        switches.isEnableLogging = *options.enableLogging;
        told.push_back(std::string("recording (enableLogging) ") +
                       (*options.enableLogging ? "on" : "off"));
    }
    if (!store.synchronize()) {
        std::cerr << program << ": cannot store the settings in " << store.path().string() << "\n";
        return vantrel::kExitFailure;
    }
    // A start reads the Customer property list over the defaults: without it the next start
    // would put the old value back.
    customer.updateInfoList(switches.isAutoStart, switches.isEnableLogging);
    if (options.autoStart) {
        const relay::LoginItem item(relay::LoginItem::defaultAutostartDir(),
                                    relay::LoginItem::currentProgramPath(),
                                    instanceSettingsDir(options));
        *options.autoStart ? item.addAppAsLoginItem() : item.deleteAppFromLoginItem();
    }
    std::string text;
    for (const auto& part : told) {
        text += (text.empty() ? "" : " and ") + part;
    }
    std::cout << program << ": " << text << ", stored in " << folder.string()
              << "; a relay running with these settings follows at once\n";
    return vantrel::kExitSuccess;
}

// `text` as one shell word: as it stands when nothing in it means anything to a shell.
std::string shellWord(const std::string& text) {
    const bool plain =
        !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "abcdefghijklmnopqrstuvwxyz"
                                                "0123456789_./=:+-@%,") == std::string::npos;
    if (plain) {
        return text;
    }
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

int listPorts(const relay::RelayOptions& options, const std::string& program) {
    relay::lookUpBluetoothHeadsets(options);
    const relay::PortListing listing = relay::listSerialPorts(options);
    if (listing.unreadable) {
        std::cerr << "vantrel-relay: cannot read the device directory "
                  << options.deviceDir.string() << ": " << listing.unreadable.message() << "\n";
        return vantrel::kExitFailure;
    }
    std::cout << "Serial devices in " << options.deviceDir.string() << ":\n";
    for (const auto& device : listing.headsets) {
        std::cout << "  " << relay::headsetLine(device) << "\n";
    }
    if (listing.headsets.empty()) {
        std::cout << "  none named tty.<Name>\n";
    }
    if (!listing.bluetooth.empty()) {
        std::cout << "Paired Bluetooth headsets:\n";
        for (const auto& device : listing.bluetooth) {
            std::cout << "  " << relay::headsetLine(device) << "\n";
        }
    }
    if (!options.headset.empty() && !listing.pinnedThere) {
        std::cout << "The pinned headset tty." << options.headset
                  << " (--headset) is not there now; the relay waits for it.\n";
    }
    const auto& unnamed = listing.unnamed;
    if (!unnamed.empty()) {
        std::cout << "Serial ports without a headset name (give one with --device NAME=PATH):\n";
        for (const auto& port : unnamed) {
            std::cout << "  " << relay::unnamedLine(port) << "\n";
        }
        // Lines of their own, to be copied as they stand.
        const std::string device = "LumoPulseMobile=" + unnamed.front().path.string();
        const std::string settings =
            options.settingsDir.empty()
                ? std::string()
                : " --settings-dir " + shellWord(options.settingsDir.string());
        std::cout
            << "To serve the headset on " << unnamed.front().path.string() << ", type:\n"
            << program << settings << " --device " << shellWord(device) << "\n"
            << "or put this line in "
            << (relay::settingsDirectoryOf(options) / relay::RelaySettingsFile::kFileName).string()
            << ":\n"
            << "device = " << device << "\n";
    }
    std::cout << "The relay connects tty.LumoPulse and every tty.<Name> whose Name holds\n"
                 "LumoPulseMobile. Other names that begin with Lumo, Sorrel, Quorvel or Kerrow\n"
                 "are headset candidates it lists but never connects.\n";
    return vantrel::kExitSuccess;
}

} // namespace

namespace relay {

int runRelayProgram(int argc, char** argv, ProgramShell& shell) {
    // Blocked before any thread exists, so every later thread inherits the mask.
    const std::string program = shell.programName();
    const sigset_t signals = watchedSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ignoreUnusedSignals();
    // Taking them changes the environment, which only a process without threads may do.
    const std::vector<int> activationSockets = ClientServer::socketsFromServiceManager();
    // glibc gives every thread that allocates an arena of its own; with a thread per source of
    // work, client churn would grow the footprint by tens of megabytes of mostly empty arenas. Two
    // keep the relay small and flat on small machines. Each arena past the first reserves 64 MiB of
    // address space, though: under an address-space limit one arena is all the relay takes.
    ::mallopt(M_ARENA_MAX, addressSpaceLimited() ? 1 : 2);
    raiseDescriptorLimit();
    relay::Resources::useUserLanguage();

    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto start = relay::readRelayStartOptions(args);
    if (!start.options) {
        return usageError(program, start.usageError);
    }
    const relay::RelayOptions& options = *start.options;
    const std::filesystem::path settingsDir = relay::settingsDirectoryOf(options);
    if (options.help) {
        std::cout << relay::relayUsage(program);
        return vantrel::kExitSuccess;
    }
    if (options.version) {
        std::cout << relay::relayVersionText(program);
        return vantrel::kExitSuccess;
    }
    if (relay::onlyStoresSwitches(args)) {
        // relay.conf has nothing to say about the switches: its faults wait for a real start.
        return storeSwitches(program, options);
    }
    if (!start.settingsError.empty() && shell.headless()) {
        // Headless, no one would see a relay that ran without the options it was given; the
        // desktop program runs and shows the fault in an alert.
        return usageError(program, start.settingsError);
    }
    if (auto problem = relay::checkRelayOptions(options); !problem.empty()) {
        return usageError(program, problem);
    }
    if (options.listPorts) {
        return listPorts(options, program);
    }
    if (options.verbose) {
        vantrel::setLogThreshold(vantrel::LogLevel::Debug);
    }

    // Every store of this relay lives in its settings folder.
    if (!vantrel::setStandardUserDefaultsPath(settingsDir / "defaults.plist")) {
        std::cerr << program << ": the settings were read before their folder was known\n";
        return vantrel::kExitFailure;
    }
    // One relay per settings folder, decided before anything is written or listens.
    const relay::RelayLock instanceLock = relay::RelayLock::acquire(settingsDir / "relay.lock");
    // The desktop program tells it in the second-instance alert instead, once it can show one.
    if (instanceLock.heldElsewhere() && shell.headless()) {
        std::cerr << program << ": another relay"
                  << (instanceLock.holder()
                          ? " (process " + vantrel::formatInt(*instanceLock.holder()) + ")"
                          : std::string())
                  << " runs with the settings in " << instanceLock.path().parent_path().string()
                  << "; this one ends\n";
        return vantrel::kExitAnotherRelay;
    }
    if (instanceLock.heldElsewhere()) {
        // A relay whose tray went (or never came) can only be reached this way; the refusal
        // alert still follows.
        const auto answer = relay::InstanceSocket::askToShowPreferences(
            settingsDir / relay::InstanceSocket::kFileName, std::chrono::seconds(2));
        vantrel::log(answer == relay::InstanceSocket::Answer::Shown
                         ? "The running relay was asked to show its preferences window"
                     : answer == relay::InstanceSocket::Answer::NoWindow
                         ? "The running relay has no window to show"
                         : "The running relay did not answer the request for its window");
    } else if (!instanceLock.held()) {
        // A settings folder that cannot take the file: nothing to tell two relays apart by.
        vantrel::log(vantrel::LogLevel::Warning,
                     "Cannot take the lock " + instanceLock.path().string() + ": " +
                         instanceLock.error().message() + "; a second relay would not be stopped");
    }

    relay::NamedDeviceDirectory namedDevices;
    std::filesystem::path deviceDir = options.deviceDir;
    if (!options.devices.empty()) {
        const auto parent = relay::NamedDeviceDirectory::defaultParent();
        if (auto error = namedDevices.create(parent, options.deviceDir, options.devices)) {
            std::cerr << program << ": cannot make the device directory for --device in "
                      << parent.string() << ": " << error.message() << "\n";
            return vantrel::kExitFailure;
        }
        deviceDir = namedDevices.path();
        vantrel::log("Named devices are in " + deviceDir.string());
    }
    vantrel::setDeviceDirectory(deviceDir);
    vantrel::SerialPortManager::configureSharedSerialPortManager(
        {deviceDir, nullptr, options.headset, nullptr, true, relay::bluetoothNaming(options)});
    if (!options.headset.empty()) {
        vantrel::log("Pinned to the headset tty." + options.headset + " in " + deviceDir.string() +
                     ": no other headset is opened");
    }

    auto endProcess = [&namedDevices](int status) {
        // Threads of the link, the server and the worker may still run: end here instead of
        // running static destructors under them. Everything that must reach the disk has.
        namedDevices.remove();
        vantrel::flushLog(kLogFlushAtEnd);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    };

    // Whatever the start cannot get (a thread, memory, a descriptor) means nothing can be
    // served: a message and status 1. The objects stay where they are (threads they started may
    // still run) and the process ends without unwinding them.
    std::optional<relay::Application> application;
    std::optional<SignalWatcher> watcher;
    std::optional<relay::SleepWatcher> sleepWatcher;
    std::optional<relay::SettingsWatcher> settingsWatcher;
    std::optional<relay::InstanceSocket> instanceSocket;
    try {
        if (const auto error = vantrel::startSteadyClockWakeups()) {
            throw std::system_error(error, "cannot start the event loop");
        }
        relay::FrontEnd& frontEnd = shell.createFrontEnd();
        relay::Application::Settings settings;
        settings.coordinator.deviceDirectory = deviceDir;
        settings.coordinator.pinnedNode = options.headset.empty() ? "" : "tty." + options.headset;
        settings.coordinator.server.port = options.port;
        settings.coordinator.server.listenOnAllAddresses = options.listenAll;
        settings.coordinator.server.owners = {options.allowAllUsers, options.allowedUsers};
        settings.coordinator.server.maxLineLength = options.maxLineLength;
        settings.coordinator.server.maxQueuedOutput = options.maxQueuedOutput;
        settings.coordinator.server.listenSockets = activationSockets;
        settings.coordinator.documentsDirectory = options.recordingDir;
        // The user's own relay keeps the file name users know; one of several names itself.
        if (const auto instance = relay::instanceName(settingsDir); !instance.empty()) {
            settings.coordinator.recordingFileName = "lumoview." + instance + ".log.csv";
        }
        settings.customerPath = settingsDir / "Customer.plist";
        settings.instanceSettingsDir = instanceSettingsDir(options);
        settings.frontEnd = &frontEnd;
        settings.updateTransport = shell.updateTransport();
        settings.urlOpener = shell.urlOpener();
        settings.dispatchInterval = options.dispatchInterval;
        settings.exitProcess = endProcess;
        settings.instanceLock = &instanceLock;
        settings.headless = shell.headless();
        // The page's choices change what relay.conf says: the page shows the file read anew
        // under the command line (on the main thread, as both are called).
        auto shown = std::make_shared<relay::RelayOptions>(options);
        settings.headsetPorts = [shown] { return relay::headsetPortsView(*shown); };
        settings.storeHeadsetChoice = [shown, args,
                                       file = settingsDir / relay::RelaySettingsFile::kFileName](
                                          const relay::HeadsetPortChoice& choice) {
            if (auto error = relay::RelaySettingsFile::storeHeadsetChoice(file, choice);
                !error.empty()) {
                return error;
            }
            if (auto reread = relay::readRelayStartOptions(args, file); reread.options) {
                *shown = std::move(*reread.options);
            }
            return std::string();
        };
        settings.settingsFileError = start.settingsError;
        application.emplace(std::move(settings));
        relay::Application& app = *application;

        watcher.emplace([&app] { app.applicationWillTerminate(); },
                        [&app] { vantrel::log(app.statusSummary()); });

        // The machine must not suspend with the port open: the watcher holds a delay inhibitor
        // that is let go once the port is closed.
        sleepWatcher.emplace(
            vantrel::mainQueue(), [&app] { app.systemWillSleep(); },
            [&app] { app.systemDidWake(); });

        if (app.applicationDidFinishLaunching()) {
            // The two switches of the command line act as a click on the preferences' check
            // boxes.
            if (options.autoStart) {
                app.switchAutoStart(*options.autoStart);
            }
            if (options.enableLogging) {
                app.switchLogging(*options.enableLogging);
            }
            // Another start may store a switch (--enable-logging no) while this relay runs.
            settingsWatcher.emplace(settingsDir / "defaults.plist", vantrel::mainQueue(),
                                    [&app] { app.takeUpStoredSwitches(); });
            sleepWatcher->start();
            if (!shell.headless() && instanceLock.held()) {
                instanceSocket.emplace(settingsDir / relay::InstanceSocket::kFileName,
                                       vantrel::mainQueue(),
                                       [&frontEnd] { frontEnd.showPreferencesWindow(); });
            }
        }
        // Else an alert is up (a second relay, settings of a newer one) and its dismissal ends
        // the process, or a headless relay has already ended with its status.
    } catch (const std::bad_alloc&) {
        std::cerr << program << ": cannot start: out of memory" << limitsText() << "\n";
        endProcess(vantrel::kExitFailure);
    } catch (const std::exception& e) {
        std::cerr << program << ": cannot start: " << e.what() << limitsText() << "\n";
        endProcess(vantrel::kExitFailure);
    }

    shell.runMainQueue();
    endProcess(vantrel::kExitSuccess);
    return vantrel::kExitSuccess;
}

} // namespace relay
