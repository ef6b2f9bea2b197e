#include "BridgeOptions.h"

#include "platform/NumberFormat.h"
#include "platform/NumberParse.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel::mqtt {
namespace {

constexpr std::uint16_t kMqttPort = 1883;
constexpr std::uint16_t kMqttsPort = 8883;
constexpr std::size_t kMaxCredentialsBytes = 64 * 1024;

enum OptionId {
    kRelay = 256,
    kBroker,
    kCafile,
    kClientId,
    kCredentials,
    kTopic,
    kBatchMs,
    kQos,
    kBacklog,
    kVerbose,
};

const option kLongOptions[] = {
    {"relay", required_argument, nullptr, kRelay},
    {"broker", required_argument, nullptr, kBroker},
    {"cafile", required_argument, nullptr, kCafile},
    {"client-id", required_argument, nullptr, kClientId},
    {"credentials", required_argument, nullptr, kCredentials},
    {"topic", required_argument, nullptr, kTopic},
    {"batch-ms", required_argument, nullptr, kBatchMs},
    {"qos", required_argument, nullptr, kQos},
    {"backlog-s", required_argument, nullptr, kBacklog},
    {"verbose", no_argument, nullptr, kVerbose},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

std::optional<int> intInRange(const char* text, int low, int high) {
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
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = std::string(text.substr(1, close - 1));
        rest = text.substr(close + 1);
    } else {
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
        if (!value || *value < 1 || *value > 65535) {
            return std::nullopt;
        }
        port = static_cast<std::uint16_t>(*value);
    }
    if (host.empty() || !port) {
        return std::nullopt;
    }
    return Endpoint{host, *port};
}

bool validTopicPrefix(const std::string& topic) {
    return !topic.empty() && topic.find_first_of("+#") == std::string::npos &&
           topic.find('\0') == std::string::npos;
}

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
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    if (rest.find_first_of("@/?#") != std::string_view::npos) {
        return std::nullopt;
    }
    auto endpoint = splitHostPort(rest, tls ? kMqttsPort : kMqttPort);
    if (!endpoint) {
        return std::nullopt;
    }
    return std::make_pair(*endpoint, tls);
}

ParsedBridgeOptions parseBridgeOptions(const std::vector<std::string>& argv,
                                       const std::string& hostName, long processId) {
    BridgeOptions o;
    o.topic = "vantrel/" + hostName;
    o.clientId = "vantrel-mqtt-" + hostName + "-" + formatInt(processId);

    std::vector<std::string> storage = argv;
    std::vector<char*> args;
    for (auto& a : storage) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    optind = 0; // glibc: start afresh, so the parser can be used more than once
    opterr = 0; // the messages below name the option as the user wrote it
    for (;;) {
        const int id = ::getopt_long(argc, args.data(), ":h", kLongOptions, nullptr);
        if (id == -1) {
            break;
        }
        const std::string given = optind > 0 && optind <= argc ? storage[optind - 1] : "";
        auto bad = [&](const std::string& why) -> ParsedBridgeOptions {
            return {std::nullopt, why};
        };
        switch (id) {
        case 'h':
            o.help = true;
            break;
        case kRelay: {
            auto endpoint = parseHostPort(optarg);
            if (!endpoint) {
                return bad("--relay wants HOST:PORT, not '" + std::string(optarg) + "'");
            }
            o.relay = *endpoint;
            break;
        }
        case kBroker: {
            std::string url = optarg;
            if (url.find('@') != std::string::npos) {
                return bad("--broker takes no user name or password; put them in a "
                           "--credentials file");
            }
            auto parsed = parseBrokerUrl(url);
            if (!parsed) {
                return bad("--broker wants mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + url +
                           "'");
            }
            o.broker = parsed->first;
            o.tls = parsed->second;
            break;
        }
        case kCafile:
            o.cafile = optarg;
            break;
        case kClientId:
            o.clientId = optarg;
            if (o.clientId.empty() || o.clientId.size() > 65535) {
                return bad("--client-id must not be empty");
            }
            break;
        case kCredentials:
            o.credentialsFile = optarg;
            break;
        case kTopic:
            o.topic = optarg;
            while (o.topic.size() > 1 && o.topic.back() == '/') {
                o.topic.pop_back();
            }
            if (!validTopicPrefix(o.topic)) {
                return bad("--topic wants a topic prefix without '+' or '#', not '" +
                           std::string(optarg) + "'");
            }
            break;
        case kBatchMs: {
            auto value = intInRange(optarg, 0, 10000);
            if (!value) {
                return bad("--batch-ms wants milliseconds from 0 to 10000");
            }
            o.batchMs = *value;
            break;
        }
        case kQos: {
            auto value = intInRange(optarg, 0, 2);
            if (!value) {
                return bad("--qos wants 0, 1 or 2");
            }
            o.rawQos = *value;
            break;
        }
        case kBacklog: {
            auto value = intInRange(optarg, 0, 3600);
            if (!value) {
                return bad("--backlog-s wants seconds from 0 to 3600");
            }
            o.backlogSeconds = *value;
            break;
        }
        case kVerbose:
            o.verbose = true;
            break;
        case ':':
            return bad(given + " needs a value");
        default:
            return bad("unknown option " + given);
        }
    }
    if (optind < argc) {
        return {std::nullopt, "unexpected argument " + storage[static_cast<std::size_t>(optind)]};
    }
    if (o.cafile && !o.tls) {
        return {std::nullopt, "--cafile needs an mqtts:// broker"};
    }
    return {o, ""};
}

ReadCredentials readCredentialsFile(const std::filesystem::path& file) {
    const std::string name = file.string();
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
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return {std::nullopt,
                    "cannot read the credentials file " + name + ": " + std::strerror(errno)};
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);

    Credentials found;
    bool haveUser = false;
    std::size_t lineNumber = 0;
    for (std::size_t at = 0; at <= text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.rfind("username=", 0) == 0) {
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
    if (!haveUser || found.username.empty()) {
        return {std::nullopt, "the credentials file " + name + " has no username=... line"};
    }
    return {found, ""};
}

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
           "                        by its owner only (chmod 600)\n"
           "  --topic PREFIX        topic prefix (default vantrel/<host name>)\n"
           "  --batch-ms N          raw samples go out in batches about every N ms (20)\n"
           "  --qos N               QoS of the raw topic, 0 to 2 (0; the others use 1)\n"
           "  --backlog-s N         seconds of readings kept while the broker is away (10)\n"
           "  --verbose             trace lines too\n"
           "  --help                show this text\n"
           "\n"
           "Topics under the prefix: raw (batches of raw samples as JSON, numbered), blink and\n"
           "data (the relay's records as they come), status (retained: online, no-headset,\n"
           "no-relay, offline). It retries the relay and the broker until it is stopped;\n"
           "SIGINT or SIGTERM publish offline and end it.\n";
}

} // namespace vantrel::mqtt
