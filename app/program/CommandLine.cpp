#include "program/CommandLine.h"

#include "platform/NumberParse.h"
#include "serial/SerialDeviceRegistry.h"

#include <cmath>
#include <set>
#include <sys/stat.h>
#include <system_error>

namespace relay {
namespace {

// Bounds that keep a value meaningful: a line limit below a configuration object's size would
// close every client, and an output limit below one batch of readings would do the same.
constexpr std::size_t kMinLineLength = 256;
constexpr std::size_t kMinQueuedOutput = 4096;
constexpr std::size_t kMaxBound = std::size_t{1} << 30;
constexpr double kMaxDispatchInterval = 10.0;

std::optional<bool> parseYesNo(const std::string& text) {
    if (text == "yes") {
        return true;
    }
    if (text == "no") {
        return false;
    }
    return std::nullopt;
}

} // namespace

std::string relayUsage() {
    return "Usage: vantrel-relay [options]\n"
           "Finds the EEG headset's serial device, decodes its readings and serves them to\n"
           "applications on this computer over TCP, one JSON record per line.\n"
           "\n"
           "  --port PORT             TCP port to listen on (default 13854; 0 picks a free\n"
           "                          port, which the log names as \"TCP port is N\")\n"
           "  --listen-all            listen on every address of this computer instead of\n"
           "                          127.0.0.1 and ::1 only; readings are personal data\n"
           "  --device-dir DIR        directory where headset nodes tty.<Name> appear\n"
           "                          (default /dev; a udev rule makes such a node)\n"
           "  --device NAME=PATH      give the serial device PATH the headset name NAME, as\n"
           "                          a udev rule would; it is then seen as tty.NAME (may be\n"
           "                          repeated). The relay then watches a private folder in\n"
           "                          $XDG_RUNTIME_DIR holding these names and the tty.* nodes\n"
           "                          the device directory had at start\n"
           "  --dispatch-interval S   seconds between batches of readings (default 0.02;\n"
           "                          0 hands each reading on at once; at most 10)\n"
           "  --max-line-length N     a client line longer than N bytes closes that client\n"
           "                          (default 65536, at least 256)\n"
           "  --max-queued-output N   a client that leaves more than N bytes unread is closed\n"
           "                          (default 4194304, at least 4096)\n"
           "  --auto-start yes|no     start at login or not, as the preferences switch does\n"
           "                          (the choice is kept for later starts)\n"
           "  --enable-logging yes|no record readings to lumoview.log.csv in the documents\n"
           "                          folder while the headset is connected, or not (kept)\n"
           "  --list-ports            print the serial devices the relay sees, marking the\n"
           "                          headset candidates, and exit\n"
           "  -v, --verbose           log the trace lines too: every link and client event,\n"
           "                          the full reading record each second\n"
           "  --version               print the version and exit\n"
           "  --help                  print this text and exit\n"
           "\n"
           "The relay runs until SIGINT (Ctrl-C), SIGTERM or SIGHUP, then closes the headset\n"
           "port, finishes a recording and disconnects its clients. The log says exactly\n"
           "which addresses listen; when another program holds every one, the relay ends\n"
           "with status 1. Settings live in $XDG_CONFIG_HOME/vantrel-relay (default\n"
           "~/.config/vantrel-relay); one relay runs per settings folder (a lock on\n"
           "relay.lock there), a second one ends with status 3 naming the first. The recording\n"
           "goes to the documents folder ($XDG_DOCUMENTS_DIR, else the one named in\n"
           "~/.config/user-dirs.dirs, else ~/Documents, else the home folder); a recording\n"
           "that holds rows is kept beside it as lumoview.log.<UTC time>.csv before a new\n"
           "headset connection starts the file again.\n"
           "\n"
           "Exit status: 0 a clean end; 1 the relay cannot do its job (no address can be\n"
           "served); 2 a bad option or value, which changes nothing; 3 another relay runs\n"
           "with the same settings.\n";
}

std::string relayVersionText() {
    return std::string("vantrel-relay ") + VANTREL_VERSION + "\n";
}

ParsedRelayOptions parseRelayOptions(const std::vector<std::string>& args) {
    RelayOptions options;
    std::set<std::string> deviceNames;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        auto takeValue = [&]() -> std::optional<std::string> {
            if (inlineValue) {
                return inlineValue;
            }
            if (i + 1 < args.size()) {
                return args[++i];
            }
            return std::nullopt;
        };
        auto flag = [&](bool& target) -> std::string {
            if (inlineValue) {
                return name + " takes no value";
            }
            target = true;
            return "";
        };
        auto missingOrBad = [&](const std::optional<std::string>& text, const std::string& what) {
            return text ? "bad value '" + *text + "' for " + name + ": " + what
                        : "missing value for " + name + ": " + what;
        };

        std::string error;
        if (name == "--help" || name == "-h") {
            error = flag(options.help);
        } else if (name == "--version") {
            error = flag(options.version);
        } else if (name == "--listen-all") {
            error = flag(options.listenAll);
        } else if (name == "--list-ports") {
            error = flag(options.listPorts);
        } else if (name == "--verbose" || name == "-v") {
            error = flag(options.verbose);
        } else if (name == "--port") {
            auto text = takeValue();
            auto port = text ? vantrel::parseNumber<unsigned>(*text) : std::nullopt;
            if (port && *port <= 65535) {
                options.port = static_cast<std::uint16_t>(*port);
            } else {
                error = missingOrBad(text, "a port number from 0 to 65535");
            }
        } else if (name == "--device-dir") {
            auto text = takeValue();
            if (text && !text->empty()) {
                options.deviceDir = *text;
            } else {
                error = missingOrBad(text, "a directory");
            }
        } else if (name == "--device") {
            auto text = takeValue();
            auto eq = text ? text->find('=') : std::string::npos;
            std::string deviceName = text && eq != std::string::npos ? text->substr(0, eq) : "";
            std::string devicePath = text && eq != std::string::npos ? text->substr(eq + 1) : "";
            if (!vantrel::isValidDeviceName(deviceName) || devicePath.empty()) {
                error = missingOrBad(text, "NAME=PATH, NAME of letters, digits and -_.+");
            } else if (!deviceNames.insert(deviceName).second) {
                error = "the device name " + deviceName + " is given twice";
            } else {
                options.devices.push_back({deviceName, devicePath});
            }
        } else if (name == "--dispatch-interval") {
            auto text = takeValue();
            auto seconds = text ? vantrel::parseNumber<double>(*text) : std::nullopt;
            if (seconds && std::isfinite(*seconds) && *seconds >= 0 &&
                *seconds <= kMaxDispatchInterval) {
                options.dispatchInterval = *seconds;
            } else {
                error = missingOrBad(text, "seconds from 0 to 10");
            }
        } else if (name == "--max-line-length" || name == "--max-queued-output") {
            bool line = name == "--max-line-length";
            std::size_t minimum = line ? kMinLineLength : kMinQueuedOutput;
            auto text = takeValue();
            auto bytes = text ? vantrel::parseNumber<std::size_t>(*text) : std::nullopt;
            if (bytes && *bytes >= minimum && *bytes <= kMaxBound) {
                (line ? options.maxLineLength : options.maxQueuedOutput) = *bytes;
            } else {
                error = missingOrBad(text, "bytes from " + std::to_string(minimum) + " to " +
                                               std::to_string(kMaxBound));
            }
        } else if (name == "--auto-start" || name == "--enable-logging") {
            auto text = takeValue();
            auto on = text ? parseYesNo(*text) : std::nullopt;
            if (on) {
                (name == "--auto-start" ? options.autoStart : options.enableLogging) = on;
            } else {
                error = missingOrBad(text, "yes or no");
            }
        } else if (name.rfind("-", 0) == 0) {
            error = "unknown option " + args[i];
        } else {
            error = "unexpected argument " + args[i];
        }
        if (!error.empty()) {
            return {std::nullopt, error};
        }
    }
    return {options, ""};
}

std::string checkRelayOptions(const RelayOptions& options) {
    std::error_code ec;
    if (!std::filesystem::is_directory(options.deviceDir, ec)) {
        return "the device directory " + options.deviceDir.string() + " is not a directory";
    }
    for (const auto& device : options.devices) {
        struct stat info {};
        if (::stat(device.path.c_str(), &info) != 0) {
            std::error_code err(errno, std::system_category());
            return "the device " + device.path.string() + " for " + device.name + ": " +
                   err.message();
        }
        if (!S_ISCHR(info.st_mode)) {
            return "the device " + device.path.string() + " for " + device.name +
                   " is not a serial (character) device";
        }
    }
    return "";
}

} // namespace relay
