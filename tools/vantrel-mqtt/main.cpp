// vantrel-mqtt: publishes Vantrel Relay's readings to an MQTT broker.
#include "Bridge.h"
#include "BridgeOptions.h"
#include "BrokerLink.h"

#include "platform/ExitStatus.h"
#include "platform/Log.h"
#include "platform/OptionParser.h"
#include "platform/StandardDescriptors.h"

#include <iostream>
#include <unistd.h>

int main(int argc, char** argv) {
    vantrel::openClosedStandardDescriptors();
    using namespace vantrel::mqtt;
    // The size passed leaves out the last byte, which stays zero from the initializer, so a name
    // cut off at 255 bytes still ends properly.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        std::snprintf(host, sizeof host, "localhost");
    }
    ParsedBridgeOptions parsed =
        parseBridgeOptions(std::vector<std::string>(argv + 1, argv + argc), host, ::getpid());
    if (!parsed.options) {
        std::cerr << vantrel::usageErrorText("vantrel-mqtt", parsed.error);
        return vantrel::kExitUsage;
    }
    BridgeOptions options = *parsed.options;
    // Version wins when help is given too; both return before the credentials file is read, so
    // neither depends on it.
    if (options.version) {
        std::cout << vantrel::versionText("vantrel-mqtt");
        return vantrel::kExitSuccess;
    }
    if (options.help) {
        std::cout << bridgeUsage();
        return vantrel::kExitSuccess;
    }
    if (options.verbose) {
        vantrel::setLogThreshold(vantrel::LogLevel::Debug);
    }
    std::optional<Credentials> credentials;
    // Without this option the bridge gets an empty optional; a file that fails to read ends the
    // run here, before the MQTT library is set up.
    if (options.credentialsFile) {
        ReadCredentials read = readCredentialsFile(*options.credentialsFile);
        if (!read.credentials) {
            std::cerr << "vantrel-mqtt: " << read.error << std::endl;
            return vantrel::kExitUsage;
        }
        credentials = std::move(read.credentials);
    }
    // Must stay declared before the bridge: locals are destroyed in reverse order, so the library
    // outlives the bridge.
    MosquittoLibrary library;
    Bridge bridge(std::move(options), std::move(credentials));
    return bridge.run();
}
