#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::mqtt {

/// A host and a TCP port, as given on the command line.
struct Endpoint {
    std::string host;       ///< name or address, without the brackets of an IPv6 address
    std::uint16_t port = 0; ///< TCP port
};

/// What the command line asked the bridge to do.
struct BridgeOptions {
    Endpoint relay{"127.0.0.1", 13854};          ///< the relay to read
    Endpoint broker{"127.0.0.1", 1883};          ///< the broker to publish to
    bool tls = false;                            ///< mqtts://: TLS to the broker
    std::optional<std::filesystem::path> cafile; ///< trust only this CA (else the system's)
    std::string clientId;                        ///< MQTT client id
    std::optional<std::filesystem::path> credentialsFile; ///< --credentials
    std::string topic;                                    ///< topic prefix, without a trailing '/'
    int batchMs = 20;                                     ///< raw samples go out this often
    int rawQos = 1;                                       ///< QoS of the raw topic
    int backlogSeconds = 10;   ///< readings kept while the broker is away
    int keepAliveSeconds = 15; ///< no answer this long: the broker is taken as gone
    bool verbose = false;      ///< trace lines too
    bool help = false;         ///< show the usage and exit
    bool version = false;      ///< show the version and exit
};

/// The outcome of reading the command line: options, or the message for a bad one.
struct ParsedBridgeOptions {
    std::optional<BridgeOptions> options; ///< set when the command line was good
    std::string error;                    ///< why it was not
};

/// Reads the arguments after the program name. `hostName` fills the defaults that name the
/// machine (topic prefix, client id).
ParsedBridgeOptions parseBridgeOptions(const std::vector<std::string>& args,
                                       const std::string& hostName, long processId);

/// Reads a broker address: mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883), HOST
/// may be a bracketed IPv6 address. Nothing when the text is none of these.
std::optional<std::pair<Endpoint, bool>> parseBrokerUrl(const std::string& text);

/// Reads HOST:PORT (HOST may be a bracketed IPv6 address).
std::optional<Endpoint> parseHostPort(const std::string& text);

/// A user name and password for the broker.
struct Credentials {
    std::string username; ///< the user
    std::string password; ///< never logged, never shown
};

/// The outcome of reading a credentials file.
struct ReadCredentials {
    std::optional<Credentials> credentials; ///< set when the file was good
    std::string error;                      ///< why it was refused
};

/// Reads a credentials file of `username=...` and `password=...` lines. Refused when the
/// file can be read or written by anyone but its owner (a password readable by others is no
/// secret), when it is no regular file, or when a line is neither of the two.
ReadCredentials readCredentialsFile(const std::filesystem::path& file);

/// The text --help prints.
std::string bridgeUsage();

} // namespace vantrel::mqtt
