/*
 * Reads the options of a start from a text file and lays the command line over them.
 * readRelayStartOptions lets RelaySettingsFile::apply fill a fresh RelayOptions line by line
 * through applyRelayOption, then hands it to parseRelayOptions as the base for the arguments.
 * apply stops at the first bad line and returns its message, with the earlier lines already
 * applied.
 */
#include "program/RelaySettingsFile.h"

#include "platform/LogFormat.h"
#include "platform/XdgDirectories.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace relay {
namespace {

// Asked by both keys() and apply(), so a name listed here is neither offered as a key nor accepted
// as one.
bool excludedFromFile(const std::string& name) {
    for (const char* excluded :
         {"--help", "--version", "--list-ports", "--auto-start", "--enable-logging"}) {
        if (name == excluded) {
            return true;
        }
    }
    return false;
}

// Drops \r as well, so a file with CRLF line ends reads the same; text of blanks alone becomes "".
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

std::filesystem::path RelaySettingsFile::defaultPath() {
    return vantrel::configHome() / "vantrel-relay" / "relay.conf";
}

std::vector<std::string> RelaySettingsFile::keys() {
    std::vector<std::string> keys;
    for (const auto& entry : relayOptionSpecs()) {
        if (!excludedFromFile(entry.name)) {
            // The file's key is the option name without its leading dashes: "--listen-all" becomes
            // "listen-all".
            keys.push_back(entry.name.substr(2));
        }
    }
    return keys;
}

std::string RelaySettingsFile::apply(const std::filesystem::path& path, RelayOptions& options) {
    std::ifstream in(path);
    if (!in) {
        // Kept before exists() runs, which may change errno.
        const int error = errno;
        std::error_code exists;
        if (!std::filesystem::exists(path, exists)) {
            return ""; // no file: the defaults
        }
        return path.string() +
               ": cannot be read: " + std::error_code(error, std::system_category()).message();
    }
    const auto& entries = relayOptionSpecs();
    bool devicesSeen = false;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        // Shown as it stands in the message: no control character reaches the terminal.
        const std::string where = path.string() + ":" + std::to_string(number) + ": ";
        const auto eq = text.find('=');
        if (eq == std::string::npos) {
            return where + "not a \"key = value\" line: " + vantrel::escapeControlCharacters(text);
        }
        // Split at the first '=' only, so a value may hold more of them: "device = A=/dev/x" has
        // eq 7 and gives the value "A=/dev/x".
        const std::string key = trimmed(text.substr(0, eq));
        const std::string value = trimmed(text.substr(eq + 1));
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& s) {
            return s.name == "--" + key && !excludedFromFile(s.name);
        });
        if (key.empty() || entry == entries.end()) {
            return where + "unknown key '" + vantrel::escapeControlCharacters(key) + "'";
        }
        vantrel::GivenOption given{entry->name, value};
        if (!entry->takesValue) {
            if (value != "yes" && value != "no") {
                return where + "bad value '" + vantrel::escapeControlCharacters(value) + "' for " +
                       key + ": yes or no";
            }
            if (value == "no") {
                continue;
            }
            // A switch set to yes is passed on without a value, since its option takes none.
            given.value.reset();
        }
        // Only the first device line empties the list, so it replaces what options came in with
        // and later lines do not wipe out earlier ones.
        if (key == "device" && !devicesSeen) {
            devicesSeen = true;
            options.devices.clear();
        }
        if (auto error = applyRelayOption(options, given); !error.empty()) {
            // The message names the option as --key; in the file it is the key.
            if (error.find(entry->name) != std::string::npos) {
                error.replace(error.find(entry->name), entry->name.size(), key);
            }
            return where + vantrel::escapeControlCharacters(error);
        }
    }
    return "";
}

RelayStartOptions readRelayStartOptions(const std::vector<std::string>& args,
                                        const std::filesystem::path& settingsFile) {
    RelayStartOptions start;
    RelayOptions fromFile;
    start.settingsError = RelaySettingsFile::apply(settingsFile, fromFile);
    // A bad file counts for nothing: the lines applied before the fault are dropped with fromFile,
    // and the arguments go over the defaults.
    auto parsed = parseRelayOptions(args, start.settingsError.empty() ? fromFile : RelayOptions{});
    if (!parsed.options) {
        start.usageError = parsed.error;
        return start;
    }
    start.options = std::move(parsed.options);
    return start;
}

} // namespace relay
