/*
 * Turns the command line into checked settings and reads the broker's login from a file. Arguments
 * pass through a table-driven parser, then each value is range-checked or split into host and
 * port. The first bad value ends the work with a message, so a caller gets either complete options
 * or an error text. The credentials file is judged by its type, owner, mode and size before a byte
 * of it is read. Nothing is shared between calls apart from the constant option table.
 */
#include "BridgeOptions.h"

#include "platform/NumberFormat.h"
#include "platform/NumberParse.h"
#include "platform/OptionParser.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel::mqtt {
namespace {

constexpr std::uint16_t kMqttPort = 1883;
constexpr std::uint16_t kMqttsPort = 8883;
// The file is read into memory whole, so its size is bounded first; exactly 65536 bytes still
// pass.
constexpr std::size_t kMaxCredentialsBytes = 64 * 1024;

// Both bounds are allowed values. Text that is no number and a number out of range give the same
// empty result, so each caller words its own message.
std::optional<int> intInRange(const std::string& text, int low, int high) {
    auto value = parseNumber<int>(text);
    if (!value || *value < low || *value > high) {
        return std::nullopt;
    }
    return value;
}

// HOST or [V6] followed by an optional :PORT; `port` keeps its value when none is given.
std::optional<Endpoint> splitHostPort(std::string_view text, std::optional<std::uint16_t> port) {
    std::string host;
    std::string_view rest;
    // In brackets the colons belong to the address: "[::1]:1883" gives host "::1" and rest
    // ":1883". Whatever follows the bracket has to start with a colon, so "[::1]x" is refused
    // below.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = std::string(text.substr(1, close - 1));
        rest = text.substr(close + 1);
    } else {
        // The last colon splits the text, so "box:1883" gives "box" and ":1883". A bare "::1"
        // splits into ":" and ":1"; the colon left in the host then gives it away as an
        // unbracketed address. Without a colon the whole text is the host and `rest` stays empty.
        auto colon = text.rfind(':');
        host = std::string(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (host.find(':') != std::string::npos) {
            return std::nullopt; // an IPv6 address needs its brackets before a port
        }
    }
    if (!rest.empty()) {
        if (rest.front() != ':') {
            return std::nullopt;
        }
        auto value = parseNumber<unsigned>(rest.substr(1));
        // The value is parsed as a wider unsigned so that 65536 is seen and refused here instead
        // of wrapping to 0 in the cast below.
        if (!value || *value < 1 || *value > 65535) {
            return std::nullopt;
        }
        port = static_cast<std::uint16_t>(*value);
    }
    // parseHostPort() passes no default, so for it a missing port fails here, while
    // parseBrokerUrl() has already supplied the scheme's port. An empty host, as in ":1883" or
    // "[]", fails for both.
    if (host.empty() || !port) {
        return std::nullopt;
    }
    return Endpoint{host, *port};
}

// MQTT reserves '+' and '#' for subscription filters and forbids them, like the NUL character, in
// a topic that is published to.
bool validTopicPrefix(const std::string& topic) {
    return !topic.empty() && topic.find_first_of("+#") == std::string::npos &&
           topic.find('\0') == std::string::npos;
}

// Prints the nine permission bits in octal with a leading zero, three bits to a digit from the
// owner down: mode 0640 gives 6, 4 and 0, hence "0640".
std::string modeText(mode_t mode) {
    std::string text = "0";
    for (int shift : {6, 3, 0}) {
        text.push_back(static_cast<char>('0' + ((mode >> shift) & 7)));
    }
    return text;
}

} // namespace

std::optional<Endpoint> parseHostPort(const std::string& text) {
    return splitHostPort(text, std::nullopt);
}

std::optional<std::pair<Endpoint, bool>> parseBrokerUrl(const std::string& text) {
    bool tls = false;
    std::string_view rest = text;
    if (rest.rfind("mqtt://", 0) == 0) {
        rest.remove_prefix(7);
    } else if (rest.rfind("mqtts://", 0) == 0) {
        rest.remove_prefix(8);
        tls = true;
    } else {
        return std::nullopt;
    }
    // One closing slash is tolerated, since URLs are often written so; a second one is caught by
    // the check that follows.
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    // User info, paths, queries and fragments are refused rather than ignored, so nobody believes
    // that a part of the URL took effect when it did not.
    if (rest.find_first_of("@/?#") != std::string_view::npos) {
        return std::nullopt;
    }
    auto endpoint = splitHostPort(rest, tls ? kMqttsPort : kMqttPort);
    if (!endpoint) {
        return std::nullopt;
    }
    return std::make_pair(*endpoint, tls);
}

// Defaults are filled in first and each given option overwrites its field, so a repeated option
// replaces its earlier value. --help does not end the loop: a bad value elsewhere on the line
// still yields an error instead of options.
ParsedBridgeOptions parseBridgeOptions(const std::vector<std::string>& args,
                                       const std::string& hostName, long processId) {
    static const std::vector<OptionSpec> specs = {
        {"--relay", 0, true},       {"--broker", 0, true},      {"--cafile", 0, true},
        {"--client-id", 0, true},   {"--credentials", 0, true}, {"--topic", 0, true},
        {"--batch-ms", 0, true},    {"--qos", 0, true},         {"--backlog-s", 0, true},
        {"--keepalive-s", 0, true}, {"--verbose", 0, false},
    };
    const auto parsed = parseArguments(args, specs);
    if (!parsed.error.empty()) {
        return {std::nullopt, parsed.error};
    }
    if (!parsed.operands.empty()) {
        return {std::nullopt, "unexpected argument " + parsed.operands.front()};
    }
    BridgeOptions o;
    o.topic = "vantrel/" + hostName;
    // An MQTT broker drops an existing connection when another client comes with the same id. The
    // process number keeps two bridges on one machine apart.
    o.clientId = "vantrel-mqtt-" + hostName + "-" + formatInt(processId);
    for (const auto& given : parsed.options) {
        const std::string& name = given.name;
        const std::string text = given.value.value_or("");
        std::string bad;
        if (name == "--help") {
            o.help = true;
        } else if (name == "--version") {
            o.version = true;
        } else if (name == "--verbose") {
            o.verbose = true;
        } else if (name == "--relay") {
            if (auto endpoint = parseHostPort(text)) {
                o.relay = *endpoint;
            } else {
                bad = "HOST:PORT (an IPv6 address in brackets)";
            }
        } else if (name == "--broker") {
            auto url = parseBrokerUrl(text);
            // A text with '@' fails in parseBrokerUrl() as well; testing it first gives the user
            // the advice about the credentials file rather than the general URL form.
            if (text.find('@') != std::string::npos) {
                bad = "no user name or password here; put them in a --credentials file";
            } else if (!url) {
                bad = "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
            } else {
                o.broker = url->first;
                o.tls = url->second;
            }
        } else if (name == "--cafile") {
            o.cafile = text;
        } else if (name == "--client-id") {
            // MQTT sends a string behind a two-byte length, so 65535 bytes is the longest id it
            // can carry.
            if (text.empty() || text.size() > 65535) {
                bad = "a client id that is not empty";
            } else {
                o.clientId = text;
            }
        } else if (name == "--credentials") {
            o.credentialsFile = text;
        } else if (name == "--topic") {
            std::string topic = text;
            // Strips every closing slash but never the last character left: "lab/eeg//" becomes
            // "lab/eeg", and "/" stays as it is.
            while (topic.size() > 1 && topic.back() == '/') {
                topic.pop_back();
            }
            if (validTopicPrefix(topic)) {
                o.topic = topic;
            } else {
                bad = "a topic prefix without '+' or '#'";
            }
        } else if (name == "--batch-ms") {
            if (auto value = intInRange(text, 0, 10000)) {
                o.batchMs = *value;
            } else {
                bad = "milliseconds from 0 to 10000";
            }
        } else if (name == "--qos") {
            if (auto value = intInRange(text, 0, 2)) {
                o.rawQos = *value;
            } else {
                bad = "0, 1 or 2";
            }
        } else if (name == "--backlog-s") {
            if (auto value = intInRange(text, 0, 3600)) {
                o.backlogSeconds = *value;
            } else {
                bad = "seconds from 0 to 3600";
            }
        } else if (name == "--keepalive-s") {
            if (auto value = intInRange(text, 1, 3600)) {
                o.keepAliveSeconds = *value;
            } else {
                bad = "seconds from 1 to 3600";
            }
        }
        if (!bad.empty()) {
            return {std::nullopt, badValueText(given, bad)};
        }
    }
    // Checked after the loop because --cafile may come before --broker on the command line; only
    // then is the final value of `tls` known.
    if (o.cafile && !o.tls) {
        return {std::nullopt, "--cafile needs an mqtts:// broker"};
    }
    return {o, ""};
}

// Each refusal returns a message naming the file but never its content. UniqueFd closes the
// descriptor on every way out.
ReadCredentials readCredentialsFile(const std::filesystem::path& file) {
    const std::string name = file.string();
    // O_CLOEXEC keeps the descriptor out of any program started later, and O_NOCTTY keeps a
    // terminal given as the path from becoming the controlling one.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return {std::nullopt,
                "cannot open the credentials file " + name + ": " + std::strerror(errno)};
    }
    // The checks look at the file that was opened, so a file swapped meanwhile cannot slip by.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return {std::nullopt,
                "cannot read the credentials file " + name + ": " + std::strerror(errno)};
    }
    if (!S_ISREG(st.st_mode)) {
        return {std::nullopt, "the credentials file " + name + " is no regular file"};
    }
    // As ssh takes its keys: whoever owns the file may rewrite it, so only the bridge's own
    // user or root may.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return {std::nullopt, "refusing the credentials file " + name + ": it belongs to user " +
                                  formatInt(static_cast<long long>(st.st_uid)) +
                                  ", not to you or root; chown it or make your own"};
    }
    // One bit for group or others is enough to refuse: 0640 leaves 040 after the mask, while 0600
    // and 0400 leave nothing.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return {std::nullopt, "refusing the credentials file " + name +
                                  ": others than its owner may read or change it (mode " +
                                  modeText(st.st_mode & 0777) + "); chmod 600 " + name};
    }
    if (st.st_size > static_cast<off_t>(kMaxCredentialsBytes)) {
        return {std::nullopt, "the credentials file " + name + " is too large"};
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // read() may return fewer bytes than asked or be interrupted by a signal, so it is repeated
    // until the size seen by fstat() is reached. Bytes appended after that are not read.
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return {std::nullopt,
                    "cannot read the credentials file " + name + ": " + std::strerror(errno)};
        }
        // The file became shorter since fstat(); the resize below then cuts off the zero bytes
        // that were never filled.
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);

    Credentials found;
    bool haveUser = false;
    std::size_t lineNumber = 0;
    // A last line without a newline counts too: `end` becomes the text's size and `at` moves one
    // past it, which ends the loop. Text that ends in a newline yields one more empty line, which
    // is skipped.
    for (std::size_t at = 0; at <= text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        // Takes off the carriage return of a file with Windows line ends, which would otherwise
        // become part of the password.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.rfind("username=", 0) == 0) {
            // Everything after the '=' counts, spaces included, and a repeated key replaces the
            // earlier value.
            found.username = line.substr(9);
            haveUser = true;
        } else if (line.rfind("password=", 0) == 0) {
            found.password = line.substr(9);
        } else {
            // The line is not shown: it may hold the password under a misspelt key.
            return {std::nullopt, "line " + formatInt(static_cast<long long>(lineNumber)) +
                                      " of the credentials file " + name +
                                      " is neither username=... nor password=..."};
        }
    }
    // "username=" with nothing after it is treated like a missing line. A missing password line is
    // accepted and leaves the password empty.
    if (!haveUser || found.username.empty()) {
        return {std::nullopt, "the credentials file " + name + " has no username=... line"};
    }
    return {found, ""};
}

// The defaults in this text are typed by hand; a change to those in BridgeOptions or to the ranges
// in parseBridgeOptions() has to be made here as well.
std::string bridgeUsage() {
    return "Usage: vantrel-mqtt [options]\n"
           "Reads Vantrel Relay's readings as a raw-output client and publishes them to an\n"
           "MQTT broker, for dashboards, recorders and screens on other machines.\n"
           "\n"
           "  --relay HOST:PORT     the relay (default 127.0.0.1:13854)\n"
           "  --broker URL          mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883,\n"
           "                        TLS checked against the system's certificate authorities)\n"
           "                        (default mqtt://127.0.0.1:1883)\n"
           "  --cafile FILE         with mqtts://: trust only the authority in FILE\n"
           "  --client-id ID        MQTT client id (default vantrel-mqtt-<host name>-<pid>)\n"
           "  --credentials FILE    user name and password for the broker, as the lines\n"
           "                        username=... and password=...; the file must be readable\n"
           "                        by its owner only (chmod 600) and owned by you or root\n"
           "  --topic PREFIX        topic prefix (default vantrel/<host name>)\n"
           "  --batch-ms N          raw samples go out in batches about every N ms (20)\n"
           "  --qos N               QoS of the raw topic, 0 to 2 (1; the others use 1); at 0\n"
           "                        the broker confirms nothing, so what a broken or\n"
           "                        stalled connection swallows is neither sent again nor\n"
           "                        counted\n"
           "  --backlog-s N         seconds of readings kept for the broker while it is\n"
           "                        away or has not confirmed them (10)\n"
           "  --keepalive-s N       seconds without the broker's answer after which it is\n"
           "                        taken as gone and the bridge connects again (15)\n"
           "  --verbose             trace lines too\n"
           "  --version             print the version and exit\n"
           "  -h, --help            show this text\n"
           "\n"
           "Topics under the prefix: raw (batches of raw samples as JSON, numbered), blink and\n"
           "data (the relay's records as they come), status (retained: online, no-headset,\n"
           "no-relay, offline). It retries the relay and the broker until it is stopped;\n"
           "SIGINT, SIGTERM or SIGHUP publish offline and end it; SIGUSR1 logs what it has\n"
           "read, published and dropped; SIGUSR2 and SIGALRM are ignored.\n"
           "\n"
           "Exit status: 0 a clean end on a signal; 1 the broker link could not be set up;\n"
           "2 a bad option or value, or a credentials file refused.\n";
}

} // namespace vantrel::mqtt
