#include "program/RelaySettingsFile.h"

#include "platform/LogFormat.h"
#include "platform/UniqueFd.h"
#include "platform/XdgDirectories.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace relay {
namespace {

bool excludedFromFile(const std::string& name) {
    for (const char* excluded : {"--help", "--version", "--list-ports", "--auto-start",
                                 "--enable-logging", "--settings-dir"}) {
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

// A settings file is a few dozen lines; anything this large is a mistake, not settings.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string describeKind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a plain file";
}

// Reads the whole file into `content`: "" when good or when there is no file (content stays
// empty), else why it was refused. Opened without blocking and looked at before any read, so
// a pipe with no writer or a link to /dev/zero is refused at once instead of holding up the
// start or filling the memory.
std::string readSettingsText(const std::filesystem::path& path, std::string& content) {
    vantrel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) {
            return ""; // no file (or a link to none): the defaults
        }
        return "cannot be read: " + std::error_code(error, std::system_category()).message();
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return "cannot be read: " + std::error_code(errno, std::system_category()).message();
    }
    if (!S_ISREG(info.st_mode)) {
        return "is " + describeKind(info.st_mode) + ", not a settings file";
    }
    const auto tooLarge = [] {
        return "is larger than " + std::to_string(kMaxSettingsBytes) +
               " bytes (1 MiB), too large to be a settings file";
    };
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxSettingsBytes) {
        return tooLarge();
    }
    // The file may grow while it is read: the bound holds for what is read, not what fstat saw.
    content.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            content.clear();
            return "cannot be read: " + std::error_code(errno, std::system_category()).message();
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > kMaxSettingsBytes) {
            content.clear();
            return tooLarge();
        }
    }
    return "";
}

// The key of a "key = value" line, "" for a comment, a blank or another line.
std::string keyOf(const std::string& line) {
    const std::string text = trimmed(line);
    const auto eq = text.find('=');
    if (text.empty() || text.front() == '#' || eq == std::string::npos) {
        return "";
    }
    return trimmed(text.substr(0, eq));
}

// The value of a "key = value" line.
std::string valueOf(const std::string& line) {
    const std::string text = trimmed(line);
    return trimmed(text.substr(text.find('=') + 1));
}

// Writes `content` as the file at `path` in one step: a reader (a relay starting now) finds
// the old file or the new one, never half of one, and a full disk leaves the old one.
std::string replaceFile(const std::filesystem::path& path, const std::string& content) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string temporary = path.string() + ".XXXXXX";
    vantrel::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        return "cannot be written: " + std::error_code(errno, std::system_category()).message();
    }
    struct stat info {};
    // The user's own permissions stay (a file kept private stays private).
    const mode_t mode = ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
    std::size_t done = 0;
    int error = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
    while (error == 0 && done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd.get()) != 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return "cannot be written: " + std::error_code(error, std::system_category()).message();
    }
    return "";
}

} // namespace

std::filesystem::path RelaySettingsFile::defaultPath() {
    return defaultSettingsDirectory() / kFileName;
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
    std::string content;
    options.fileOrigins.clear();
    if (auto fault = readSettingsText(path, content); !fault.empty()) {
        return path.string() + ": " + fault;
    }
    // An editor's byte-order mark would be taken for part of the first key.
    if (content.starts_with(kByteOrderMark)) {
        content.erase(0, kByteOrderMark.size());
    }
    std::istringstream in(content);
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
            given.value.reset();
        }
        if (key == "device" && !devicesSeen) {
            devicesSeen = true;
            options.devices.clear();
            std::erase_if(options.fileOrigins,
                          [](const auto& origin) { return origin.first.starts_with("--device "); });
        }
        if (auto error = applyRelayOption(options, given); !error.empty()) {
            // The message names the option as --key; in the file it is the key.
            if (error.find(entry->name) != std::string::npos) {
                error.replace(error.find(entry->name), entry->name.size(), key);
            }
            return where + vantrel::escapeControlCharacters(error);
        }
        // What only the machine can judge (a folder, a device) is checked once the command
        // line is over the file; a fault then still names this line.
        const std::string origin = where + key + " " + vantrel::escapeControlCharacters(value);
        if (key == "device") {
            options.fileOrigins["--device " + options.devices.back().name] = origin;
        } else if (key == "device-dir" || key == "recording-dir" || key == "headset") {
            options.fileOrigins[entry->name] = origin;
        }
    }
    return "";
}

std::string RelaySettingsFile::storeHeadsetChoice(const std::filesystem::path& path,
                                                  const HeadsetPortChoice& choice) {
    using Kind = HeadsetPortChoice::Kind;
    // A file the relay refuses stays as the user left it: the fault is theirs to mend, and
    // the choice would not count at the next start anyway.
    RelayOptions current;
    if (auto fault = apply(path, current); !fault.empty()) {
        return fault;
    }
    std::string content;
    if (auto fault = readSettingsText(path, content); !fault.empty()) {
        return path.string() + ": " + fault;
    }
    // An editor's byte-order mark stays where it was, in front of the first line.
    const bool marked = content.starts_with(kByteOrderMark);
    if (marked) {
        content.erase(0, kByteOrderMark.size());
    }
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::string pin = choice.kind == Kind::Automatic ? "" : choice.name;
    std::string deviceLine;
    if (choice.kind == Kind::Device) {
        // A device named already keeps its name; a name another device has is not taken.
        bool named = false;
        for (const auto& line : lines) {
            const auto value = valueOf(line);
            const auto eq = value.find('=');
            if (keyOf(line) != "device" || eq == std::string::npos) {
                continue;
            }
            if (value.substr(eq + 1) == choice.path) {
                pin = value.substr(0, eq);
                named = true;
                break;
            }
            if (value.substr(0, eq) == choice.name) {
                return path.string() + ": the name " + choice.name + " is given to " +
                       value.substr(eq + 1) + " already";
            }
        }
        if (!named) {
            deviceLine = "device = " + choice.name + "=" + choice.path;
        }
    }
    // The pin replaces the first headset line where it stands; comments and every other
    // line stay as the user wrote them.
    std::vector<std::string> out;
    bool pinWritten = pin.empty();
    for (const auto& line : lines) {
        if (keyOf(line) != "headset") {
            out.push_back(line);
        } else if (!pinWritten) {
            out.push_back("headset = " + pin);
            pinWritten = true;
        }
    }
    if (!deviceLine.empty()) {
        out.push_back(deviceLine);
    }
    if (!pinWritten) {
        out.push_back("headset = " + pin);
    }
    std::string text(marked ? kByteOrderMark : "");
    for (const auto& line : out) {
        text += line + "\n";
    }
    if (auto fault = replaceFile(path, text); !fault.empty()) {
        return path.string() + ": " + fault;
    }
    return "";
}

RelayStartOptions readRelayStartOptions(const std::vector<std::string>& args) {
    // --settings-dir says where relay.conf is, so it is read from the command line first.
    auto commandLine = parseRelayOptions(args);
    if (!commandLine.options) {
        RelayStartOptions start;
        start.usageError = commandLine.error;
        return start;
    }
    return readRelayStartOptions(args, settingsDirectoryOf(*commandLine.options) /
                                           RelaySettingsFile::kFileName);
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
