// vantrel-mqtt: publishes Vantrel Relay's readings to an MQTT broker.
#include "Bridge.h"
#include "BridgeOptions.h"
#include "BrokerLink.h"

#include "platform/Log.h"

#include <iostream>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace vantrel::mqtt;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        std::snprintf(host, sizeof host, "localhost");
    }
    ParsedBridgeOptions parsed =
        parseBridgeOptions(std::vector<std::string>(argv, argv + argc), host, ::getpid());
    if (!parsed.options) {
        std::cerr << "vantrel-mqtt: " << parsed.error << "\n"
                  << "Try 'vantrel-mqtt --help'." << std::endl;
        return 2;
    }
    BridgeOptions options = *parsed.options;
    if (options.help) {
        std::cout << bridgeUsage();
        return 0;
    }
    if (options.verbose) {
        vantrel::setLogThreshold(vantrel::LogLevel::Debug);
    }
    std::optional<Credentials> credentials;
    if (options.credentialsFile) {
        ReadCredentials read = readCredentialsFile(*options.credentialsFile);
        if (!read.credentials) {
            std::cerr << "vantrel-mqtt: " << read.error << std::endl;
            return 2;
        }
        credentials = std::move(read.credentials);
    }
    MosquittoLibrary library;
    Bridge bridge(std::move(options), std::move(credentials));
    return bridge.run();
}
