#pragma once

#include "relayworld/ChildProcess.h"
#include "relayworld/Loopback.h"
#include "relayworld/RelayRecords.h"
#include "relayworld/RelayWorld.h"

#include <optional>
#include <string>
#include <vector>

namespace vantrel::test {

/// The relay world of a test: the programs built beside the tests with the source tree's
/// resources, and every sanitizer report a program of the world writes fails the test.
class TestWorld : public relayworld::RelayWorld {
public:
    TestWorld();
    /// A world running the relay program `relay`, its programs given `environment` (NAME=VALUE
    /// entries) on top of the world's own.
    explicit TestWorld(const std::string& relay, std::vector<std::string> environment = {});

    /// Writes the user's Customer property list with the two switches and one key the relay
    /// does not know ("keptKey").
    void writeCustomer(bool autoStart, bool enableLogging) const;
    /// A boolean of the user's Customer property list (nothing when absent).
    std::optional<bool> customerBool(const std::string& key) const;
    /// A text of the user defaults file (nothing when absent).
    std::optional<std::string> defaultsString(const std::string& key) const;
    /// A boolean of the user defaults file (nothing when absent).
    std::optional<bool> defaultsBool(const std::string& key) const;
    /// Writes a text into the user defaults file, keeping its other values.
    void setDefaultsString(const std::string& key, const std::string& value) const;
    /// Writes a boolean into the user defaults file, keeping its other values.
    void setDefaultsBool(const std::string& key, bool value) const;
};

/// The pseudo-terminal a ready virtual headset's link points to (from its ready line); empty
/// when it said none.
std::filesystem::path simDevice(const relayworld::ChildProcess& sim);

} // namespace vantrel::test
