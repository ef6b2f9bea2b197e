/*
 * Turns the relay's arguments into checked options, and supplies the help text and the name of a
 * relay instance. parseRelayOptions starts from a base that may already hold settings-file values,
 * splits the arguments by the option table and hands each one to applyRelayOption, which checks a
 * value and stores it. checkRelayOptions belongs after that, since it tests the merged paths
 * against the file system. Faults travel as text, with an empty string for success, and
 * fileOrigins links an option to its place in the settings file so a later fault can name it.
 */
#include "program/CommandLine.h"

#include "coordinator/HeadsetPortFinder.h"
#include "platform/NumberParse.h"
#include "platform/OptionParser.h"
#include "platform/XdgDirectories.h"
#include "serial/SerialDeviceRegistry.h"
#include "server/ClientOwnerPolicy.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>

namespace relay {
namespace {

// Bounds that keep a value meaningful: a line limit below a configuration object's size would
// close every client, and an output limit below one batch of readings would do the same.
constexpr std::size_t kMinLineLength = 256;
// The help text in relayUsage spells out this minimum, the one above and the dispatch limit by
// hand, so a change here needs the same change there.
constexpr std::size_t kMinQueuedOutput = 4096;
// 1073741824 bytes, the shared upper limit of --max-line-length and --max-queued-output; the error
// text prints it from this constant.
constexpr std::size_t kMaxBound = std::size_t{1} << 30;
// In seconds and inclusive: 10 is accepted, 10.1 is refused.
constexpr double kMaxDispatchInterval = 10.0;

// Matches the exact lower-case words only, so "Yes", "true" and an empty text give nullopt, which
// applyRelayOption reports as a bad value.
std::optional<bool> parseYesNo(const std::string& text) {
    if (text == "yes") {
        return true;
    }
    if (text == "no") {
        return false;
    }
    return std::nullopt;
}

// "~/x" is the home folder's x, as a shell would read it; the settings file has no shell.
std::filesystem::path expandHome(const std::string& text) {
    // With HOME unset or empty the text comes back unchanged, and so does "~name/x", because only
    // a bare "~" or a leading "~/" counts as the home folder.
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0' && (text == "~" || text.rfind("~/", 0) == 0)) {
        // "~/x" loses two characters and leaves "x". A bare "~" has only one, so min makes this
        // substr(1), an empty rest; substr(2) on it would throw out_of_range.
        return std::filesystem::path(home) / text.substr(std::min<std::size_t>(text.size(), 2));
    }
    return text;
}

// "bluetooth:ADDRESS" with ADDRESS six pairs of hex digits; the address in BlueZ's own
// (upper-case) spelling, or nothing when `text` is no such thing.
std::optional<std::string> bluetoothAddress(std::string_view text) {
    if (!vantrel::isBluetoothPath(text)) {
        return std::nullopt;
    }
    std::string address(text.substr(vantrel::kBluetoothPathPrefix.size()));
    // Six pairs of digits and five colons make 12 + 5 = 17 characters. With the length fixed here,
    // the loop only has to check what stands at each position.
    if (address.size() != 17) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < address.size(); ++i) {
        char& c = address[i];
        // Indexes 2, 5, 8, 11 and 14 leave remainder 2 and must hold a colon; the others must hold
        // a hex digit. The cast is needed because isxdigit and toupper are undefined for negative
        // char values.
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        // Changes the local copy in place through the reference: "00:11:22:aa:bb:cc" becomes
        // "00:11:22:AA:BB:CC". Colons pass through toupper unchanged.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return address;
}

// Shared by --device and --headset, which both refuse a name that isConnectedModel rejects. The
// names listed here repeat that rule in words and have to follow it.
std::string neverConnected(const std::string& name) {
    return "the relay never connects a headset named " + name +
           "; it connects LumoPulse, or a name that holds LumoPulseMobile (LumoPulseMobile, "
           "LumoPulseMobile-2)";
}

} // namespace

// Tells an address entry from a file path by its prefix alone. It relies on applyRelayOption
// having stored the prefix together with the address, and lets checkRelayOptions skip the stat
// call for such a device.
bool isBluetoothDevice(const NamedDeviceOption& device) {
    return vantrel::isBluetoothPath(device.path.string());
}

// Only the program name is filled in; the rest is fixed text. An option added to relayOptionSpecs
// does not show up here by itself, and the limits, defaults and exit statuses quoted below have to
// be kept in step with the code that applies them.
std::string relayUsage(std::string_view program) {
    return "Usage: " + std::string(program) +
           " [options]\n"
           "Finds the EEG headset's serial device, decodes its readings and serves them to\n"
           "applications on this computer over TCP, one JSON record per line.\n"
           "\n"
           "  --port PORT             TCP port to listen on (default 13854; 0 picks a free\n"
           "                          port, which the log names as \"Listening on port N\")\n"
           "  --listen-all            listen on every address of this computer instead of\n"
           "                          127.0.0.1 and ::1 only; readings are personal data\n"
           "  --allow-user USER       serve the programs of USER (a login name or a number)\n"
           "                          too (may be repeated); by default only those of the\n"
           "                          relay's own user and of root receive readings, and\n"
           "                          another user's connection is closed at once\n"
           "  --allow-all-users       serve the programs of every user of this computer\n"
           "  --device-dir DIR        directory where headset nodes tty.<Name> appear\n"
           "                          (default /dev; a udev rule makes such a node)\n"
           "  --device NAME=PATH      give the serial device PATH the headset name NAME, as\n"
           "                          a udev rule would; it is then seen as tty.NAME (may be\n"
           "                          repeated). NAME is LumoPulse or holds LumoPulseMobile,\n"
           "                          the names the relay connects. The relay then watches a "
           "private folder in\n"
           "                          $XDG_RUNTIME_DIR holding these names and the tty.* nodes\n"
           "                          the device directory had at start. NAME=bluetooth:ADDRESS\n"
           "                          gives the paired Bluetooth headset at ADDRESS that name,\n"
           "                          whatever BlueZ calls it\n"
           "  --settings-dir DIR      read relay.conf from DIR and keep the settings\n"
           "                          (defaults.plist, Customer.plist) and relay.lock there\n"
           "                          (made when missing) instead of in\n"
           "                          $XDG_CONFIG_HOME/vantrel-relay, so several relays, one\n"
           "                          per headset, run side by side; such a relay records to\n"
           "                          lumoview.<name of DIR>.log.csv and its start-at-login\n"
           "                          entry is vantrel-relay-<name of DIR>.desktop\n"
           "  --recording-dir DIR     record into DIR instead of the documents folder\n"
           "  --headset NAME          open only the headset node tty.NAME (or the NAME of\n"
           "                          --device), never another: with several headsets in\n"
           "                          the device directory, each relay serves its own. Without\n"
           "                          it the relay opens whichever headset it finds, and warns\n"
           "                          when that is another one than it read before\n"
           "  --dispatch-interval S   seconds between batches of readings (default 0.02;\n"
           "                          0 hands each reading on at once; at most 10)\n"
           "  --max-line-length N     a client line longer than N bytes closes that client\n"
           "                          (default 65536, at least 256)\n"
           "  --max-queued-output N   a client that leaves more than N bytes unread is closed\n"
           "                          (default 4194304, at least 4096)\n"
           "  --auto-start yes|no     start at login or not: changes the stored setting, as\n"
           "                          the preferences' check box does (kept for later starts)\n"
           "  --enable-logging yes|no\n"
           "                          record readings to lumoview.log.csv in the documents\n"
           "                          folder while the headset is connected, or not: changes\n"
           "                          the stored setting, as the preferences' check box does.\n"
           "                          Given alone (or with --settings-dir only), either switch\n"
           "                          is stored, said, and the program ends with status 0\n"
           "                          without running a relay; a relay running with those\n"
           "                          settings follows at once (its recording starts or ends)\n"
           "  --list-ports            print the serial devices the relay sees, marking the\n"
           "                          headsets it connects (with --headset, the pinned one)\n"
           "                          and the candidates it lists but never connects, then\n"
           "                          the ports without a headset name (ttyUSB*, ttyACM*,\n"
           "                          rfcomm*, serial/by-id/*) with the command that serves\n"
           "                          the first and its relay.conf line, and exit (status 1\n"
           "                          when the device directory cannot be read)\n"
           "  -v, --verbose           log the trace lines too: every link and client event,\n"
           "                          the full reading record each second\n"
           "  --version               print the version and exit\n"
           "  -h, --help              print this text and exit\n"
           "\n"
           "Every option but --help, --version, --list-ports, --settings-dir, --auto-start\n"
           "and --enable-logging can be kept in the settings file relay.conf of the settings\n"
           "folder ($XDG_CONFIG_HOME/vantrel-relay, default ~/.config/vantrel-relay, or\n"
           "--settings-dir), read at every start; the command line overrides it. One key =\n"
           "value a line, named like the option, yes or no for a switch, ~/ at the start of a\n"
           "path for the home folder, # starts a comment:\n"
           "\n"
           "  # ~/.config/vantrel-relay/relay.conf\n"
           "  device = LumoPulseMobile=/dev/rfcomm0\n"
           "  port = 13854\n"
           "  listen-all = no\n"
           "  verbose = no\n"
           "\n"
           "A bad line ends the relay with status 2, naming the file, the line and the key\n"
           "(relay.conf:3: device-dir ~/devs: not a directory).\n"
           "\n"
           "The relay runs until SIGINT (Ctrl-C), SIGTERM or SIGHUP, then closes the headset\n"
           "port, finishes a recording and disconnects its clients. The log says exactly\n"
           "which addresses listen; when another program holds every one, the relay ends\n"
           "with status 1. Settings live in $XDG_CONFIG_HOME/vantrel-relay (default\n"
           "~/.config/vantrel-relay) or --settings-dir; one relay runs per settings folder (a\n"
           "lock on relay.lock there), a second one ends with status 3 naming the first. The\n"
           "recording goes to --recording-dir or the documents folder ($XDG_DOCUMENTS_DIR,\n"
           "else the one named in ~/.config/user-dirs.dirs, else ~/Documents, else the home\n"
           "folder); a recording that holds rows is kept beside it as\n"
           "lumoview.log.<UTC time>.csv before a new headset connection starts the file\n"
           "again. The log names the file as each recording starts (\"Recording to PATH\").\n"
           "\n"
           "Exit status: 0 a clean end; 1 the relay cannot do its job (no address can be\n"
           "served); 2 a bad option or value, or a bad line in relay.conf, which changes\n"
           "nothing; 3 another relay runs with the same settings.\n";
}

std::string relayVersionText(std::string_view program) {
    return vantrel::versionText(program);
}

// Each entry holds the long name, the short letter (0 for none) and whether a value follows. A new
// option needs an entry here and a branch in applyRelayOption; with the entry alone it would end
// there as an unknown option. The list is built at the first call and lives until the program
// ends, so the returned reference stays valid.
const std::vector<vantrel::OptionSpec>& relayOptionSpecs() {
    static const std::vector<vantrel::OptionSpec> specs = {
        {"--port", 0, true},
        {"--listen-all", 0, false},
        {"--allow-user", 0, true},
        {"--allow-all-users", 0, false},
        {"--device-dir", 0, true},
        {"--settings-dir", 0, true},
        {"--recording-dir", 0, true},
        {"--device", 0, true},
        {"--headset", 0, true},
        {"--dispatch-interval", 0, true},
        {"--max-line-length", 0, true},
        {"--max-queued-output", 0, true},
        {"--auto-start", 0, true},
        {"--enable-logging", 0, true},
        {"--list-ports", 0, false},
        {"--verbose", 'v', false},
    };
    return specs;
}

// Applies one option and returns "" or the reason it was refused. Every branch checks before it
// stores, so a refused value leaves `options` as it was. A switch without a value just sets its
// flag to true and never looks at given.value, so calling this for one always means "on".
std::string applyRelayOption(RelayOptions& options, const vantrel::GivenOption& given) {
    const std::string& name = given.name;
    const std::string text = given.value.value_or("");
    auto bad = [&](std::string_view what) { return vantrel::badValueText(given, what); };
    if (name == "--help") {
        options.help = true;
    } else if (name == "--version") {
        options.version = true;
    } else if (name == "--listen-all") {
        options.listenAll = true;
    } else if (name == "--allow-all-users") {
        options.allowAllUsers = true;
    } else if (name == "--allow-user") {
        const auto uid = userByNameOrNumber(text);
        if (!uid) {
            return bad("a login name or user number of this computer");
        }
        // Naming a user twice, or once by login name and once by the matching number, keeps a
        // single entry and is no error, unlike a repeated device name.
        if (std::find(options.allowedUsers.begin(), options.allowedUsers.end(), *uid) ==
            options.allowedUsers.end()) {
            options.allowedUsers.push_back(*uid);
        }
    } else if (name == "--list-ports") {
        options.listPorts = true;
    } else if (name == "--verbose") {
        options.verbose = true;
    } else if (name == "--port") {
        auto port = vantrel::parseNumber<unsigned>(text);
        // The number is parsed as a wider unsigned first, so 70000 is seen and refused here
        // instead of wrapping to 4464 in the 16-bit cast below.
        if (!port || *port > 65535) {
            return bad("a port number from 0 to 65535");
        }
        options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--device-dir" || name == "--settings-dir" || name == "--recording-dir") {
        if (text.empty()) {
            return bad("a directory");
        }
        (name == "--device-dir"     ? options.deviceDir
         : name == "--settings-dir" ? options.settingsDir
                                    : options.recordingDir) = expandHome(text);
    } else if (name == "--device") {
        // Splits at the first '=', so the path may contain more of them: "LumoPulse=/dev/a=b"
        // gives the path "/dev/a=b". Without any '=' both parts stay empty, and the empty path is
        // refused below.
        const auto eq = text.find('=');
        const std::string deviceName = eq != std::string::npos ? text.substr(0, eq) : "";
        const std::string devicePath = eq != std::string::npos ? text.substr(eq + 1) : "";
        if (!vantrel::isValidDeviceName(deviceName) || devicePath.empty()) {
            return bad("NAME=PATH, NAME of letters, digits and -_.+");
        }
        const auto address = bluetoothAddress(devicePath);
        // A text with the Bluetooth prefix but a malformed address stops here. Otherwise the
        // missing address would make the code below store it as an ordinary file path.
        if (vantrel::isBluetoothPath(devicePath) && !address) {
            return bad("NAME=bluetooth:ADDRESS, ADDRESS as 00:11:22:33:44:55");
        }
        // The model check works on node names, hence the "tty." put in front; the options
        // themselves keep the bare name.
        if (!HeadsetPortFinder::isConnectedModel("tty." + deviceName)) {
            // Listed, it would never be connected: say so now, not by silence later.
            return bad(neverConnected(deviceName));
        }
        // Names must be unique because each one becomes a tty.NAME node. Two names for the same
        // path are not refused here.
        for (const auto& device : options.devices) {
            if (device.name == deviceName) {
                return "the device name " + deviceName + " is given twice";
            }
        }
        options.devices.push_back(
            {deviceName,
             address ? std::filesystem::path(std::string(vantrel::kBluetoothPathPrefix) + *address)
                     : expandHome(devicePath)});
    } else if (name == "--headset") {
        if (!vantrel::isValidDeviceName(text)) {
            return bad("a headset name (the NAME of tty.NAME) of letters, digits and -_.+");
        }
        if (!HeadsetPortFinder::isConnectedModel("tty." + text)) {
            // Pinned to it, the relay would never open anything.
            return bad(neverConnected(text));
        }
        options.headset = text;
    } else if (name == "--dispatch-interval") {
        auto seconds = vantrel::parseNumber<double>(text);
        // isfinite is needed for NaN, which would pass both range tests because every comparison
        // with it is false. Zero is allowed and means no batching.
        if (!seconds || !std::isfinite(*seconds) || *seconds < 0 ||
            *seconds > kMaxDispatchInterval) {
            return bad("seconds from 0 to 10");
        }
        options.dispatchInterval = *seconds;
    } else if (name == "--max-line-length" || name == "--max-queued-output") {
        // Both limits share one parse and one upper bound; this flag picks the minimum for the
        // check and the message, and then the field that is written.
        const bool line = name == "--max-line-length";
        const std::size_t minimum = line ? kMinLineLength : kMinQueuedOutput;
        auto bytes = vantrel::parseNumber<std::size_t>(text);
        if (!bytes || *bytes < minimum || *bytes > kMaxBound) {
            return bad("bytes from " + std::to_string(minimum) + " to " +
                       std::to_string(kMaxBound));
        }
        (line ? options.maxLineLength : options.maxQueuedOutput) = *bytes;
    } else if (name == "--auto-start" || name == "--enable-logging") {
        // The optional itself is stored, not its value, so the options can still tell "not given"
        // (leave the stored setting alone) from an explicit "no".
        auto on = parseYesNo(text);
        if (!on) {
            return bad("yes or no");
        }
        (name == "--auto-start" ? options.autoStart : options.enableLogging) = on;
    } else {
        return "unknown option " + name;
    }
    return "";
}

// `base` carries the values that hold unless an argument overrides them. The first error ends the
// parse with no options at all, so a caller never gets a half-applied set. A repeated single-value
// option keeps its last value, while devices and users add up.
ParsedRelayOptions parseRelayOptions(const std::vector<std::string>& args, RelayOptions base) {
    const auto parsed = vantrel::parseArguments(args, relayOptionSpecs());
    if (!parsed.error.empty()) {
        return {std::nullopt, parsed.error};
    }
    if (!parsed.operands.empty()) {
        return {std::nullopt, "unexpected argument " + parsed.operands.front()};
    }
    RelayOptions options = std::move(base);
    bool devicesGiven = false;
    bool usersGiven = false;
    for (const auto& given : parsed.options) {
        // Devices and users named on the command line replace those of the settings file.
        if (given.name == "--device" && !devicesGiven) {
            // The flag makes the clearing happen once: with one device in the file and two on the
            // command line, the first --device drops the file's entry and the second is added
            // beside the first. It also means a name reused from the file does not count as given
            // twice.
            devicesGiven = true;
            options.devices.clear();
            // Device origins are keyed "--device NAME", so the erase by plain option name below
            // would not find them. The space at the end of the prefix matters: without it the
            // origin of "--device-dir" would be removed too.
            std::erase_if(options.fileOrigins,
                          [](const auto& origin) { return origin.first.starts_with("--device "); });
        }
        // From here on the value comes from the command line, so checkRelayOptions must no longer
        // blame a line of the settings file for it. Erasing a key that is absent does nothing.
        options.fileOrigins.erase(given.name);
        if (given.name == "--allow-user" && !usersGiven) {
            usersGiven = true;
            options.allowedUsers.clear();
        }
        if (auto error = applyRelayOption(options, given); !error.empty()) {
            return {std::nullopt, error};
        }
    }
    return {options, ""};
}

std::filesystem::path defaultSettingsDirectory() {
    return vantrel::configHome() / "vantrel-relay";
}

// An empty settingsDir means that no folder was given, so it selects the default one.
std::filesystem::path settingsDirectoryOf(const RelayOptions& options) {
    return options.settingsDir.empty() ? defaultSettingsDirectory() : options.settingsDir;
}

// Gives the short name that keeps one instance's files apart from another's, or "" for the default
// folder, whose relay uses the plain names. For example, a settings folder "/srv/left ear/" yields
// "left_ear".
std::string instanceName(const std::filesystem::path& settingsDir) {
    // The same folder however it is spelt: links, "..", a trailing slash.
    const auto canonical = [](const std::filesystem::path& path) {
        std::error_code ec;
        // weakly_canonical resolves links in the part of the path that exists and keeps the rest,
        // so a settings folder that has not been made yet can still be named.
        auto result = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
        // If links cannot be resolved, the absolute path is tidied by its text alone, so a
        // comparable path still comes out.
        result = (ec ? std::filesystem::absolute(path) : result).lexically_normal();
        // A trailing slash leaves the path without a file name: "/srv/left/" turns into
        // "/srv/left" through parent_path. Otherwise it would differ from the same folder without
        // the slash, and its name would be empty.
        return result.has_filename() ? result : result.parent_path();
    };
    const auto folder = canonical(settingsDir);
    // Both sides go through the same lambda, so passing the default folder explicitly, or through
    // a link to it, still counts as the default instance.
    if (folder == canonical(defaultSettingsDirectory())) {
        return "";
    }
    std::string name = folder.filename().string();
    for (char& c : name) {
        // Plain ASCII ranges keep the result independent of the locale. The test runs on bytes, so
        // a letter that takes two bytes in UTF-8 becomes two underscores.
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '+' || c == '.';
        c = kept ? c : '_';
    }
    // "/" or ".." leave no name a file can carry.
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) {
        // find_first_not_of returns npos when there is nothing but dots, so a folder called "..."
        // gets this fixed name as well, while ".left" keeps its own.
        return "instance";
    }
    return name;
}

// Works on the raw arguments, because merged options would no longer show what the command line
// itself named. "--auto-start yes --settings-dir /x" gives true; adding "--port 0" gives false,
// and so does --settings-dir alone. The switch values are not checked here; applyRelayOption does
// that.
bool onlyStoresSwitches(const std::vector<std::string>& args) {
    const auto parsed = vantrel::parseArguments(args, relayOptionSpecs());
    // Arguments that do not parse count as an ordinary start, which leaves the error text to
    // parseRelayOptions.
    if (!parsed.error.empty() || !parsed.operands.empty()) {
        return false;
    }
    bool aSwitch = false;
    for (const auto& given : parsed.options) {
        if (given.name == "--auto-start" || given.name == "--enable-logging") {
            aSwitch = true;
        } else if (given.name != "--settings-dir") {
            return false;
        }
    }
    return aSwitch;
}

// Returns the first fault found, or "" if there is none: the device directory, then the recording
// directory, then the devices in the order given. The settings folder is not tested, as a missing
// one gets made.
std::string checkRelayOptions(const RelayOptions& options) {
    // A value relay.conf gave is named as the file wrote it, at its line; one of the command
    // line as the option's meaning.
    const auto fault = [&](const std::string& option, const std::string& described,
                           const std::string& why) {
        // The stored origin already holds the file, line, key and value, so only the reason is
        // added: "relay.conf:3: device-dir ~/devs" plus "not a directory". Without an origin,
        // `described` takes its place.
        const auto origin = options.fileOrigins.find(option);
        return origin != options.fileOrigins.end() ? origin->second + ": " + why
                                                   : described + ": " + why;
    };
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the path is missing or cannot
    // be read, so those cases give the same message.
    if (!std::filesystem::is_directory(options.deviceDir, ec)) {
        return fault("--device-dir", "the device directory " + options.deviceDir.string(),
                     "not a directory");
    }
    // An empty recordingDir stands for the documents folder and is not checked here.
    if (!options.recordingDir.empty() && !std::filesystem::is_directory(options.recordingDir, ec)) {
        return fault("--recording-dir", "the recording directory " + options.recordingDir.string(),
                     "not a directory");
    }
    for (const auto& device : options.devices) {
        if (isBluetoothDevice(device)) {
            continue; // a headset BlueZ offers, or will once it is paired
        }
        // Built before the stat call, so no string work comes between a failure and the reading of
        // errno below.
        const std::string described = "the device " + device.path.string() + " for " + device.name;
        struct stat info {};
        // stat follows links, so a link made by a udev rule is judged by the device it points to.
        if (::stat(device.path.c_str(), &info) != 0) {
            std::error_code err(errno, std::system_category());
            // The key has to be spelt exactly as the origins are, "--device " and the name, or a
            // device from the settings file would be reported without its line.
            return fault("--device " + device.name, described, err.message());
        }
        if (!S_ISCHR(info.st_mode)) {
            return fault("--device " + device.name, described, "not a serial (character) device");
        }
    }
    return "";
}

} // namespace relay
