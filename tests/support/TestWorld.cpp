/*
 * Sets up the relay world the tests run in and gives them typed access to the property lists in
 * its settings folder. Both constructors start from one set of options, whose child-end hook turns
 * sanitizer reports into test failures. Reads and writes go to the file each time and nothing is
 * cached here, so a test sees what a program last wrote.
 */
#include "support/TestWorld.h"

#include "platform/PropertyList.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantrel::test {

namespace {

relayworld::RelayWorld::Options testOptions() {
    relayworld::RelayWorld::Options options;
    options.binDir = VANTREL_BIN_DIR;
    options.resources = VANTREL_RESOURCE_DIR;
    options.folderPrefix = "vantrel-test-";
    // What the machine's BlueZ or logind do must never change a test's outcome: a test that
    // needs a system bus starts one of its own and names it.
    options.machineSystemBus = false;
    // ADD_FAILURE marks the running test failed without leaving it, so children that end later are
    // still checked.
    options.onChildEnd = [](const relayworld::ChildProcess& child) {
        if (auto report = child.sanitizerReport()) {
            ADD_FAILURE() << "sanitizer report from " << child.stderrPath().filename().string()
                          << ":\n"
                          << *report;
        }
    };
    return options;
}

// The value of `key` in the property list `file` when it is there and of type T.
template <class T>
std::optional<T> plistValue(const std::filesystem::path& file, const std::string& key) {
    const auto read = readPropertyListFile(file);
    if (!read.dictionary) {
        return std::nullopt;
    }
    const auto found = read.dictionary->find(key);
    // A missing key and a value of another type look the same to the caller: asking for a text
    // under a key that holds a boolean gives nothing.
    if (found == read.dictionary->end() || !found->second.template get<T>()) {
        return std::nullopt;
    }
    return *found->second.template get<T>();
}

} // namespace

TestWorld::TestWorld() : relayworld::RelayWorld(testOptions()) {}

TestWorld::TestWorld(const std::string& relay, std::vector<std::string> environment)
    : relayworld::RelayWorld([&] {
          // The base takes its options at construction, so the lambda completes them before it
          // runs.
          auto options = testOptions();
          options.relayProgram = relay;
          options.environment = std::move(environment);
          return options;
      }()) {}

void TestWorld::writeCustomer(bool autoStart, bool enableLogging) const {
    PlistValue::Dictionary dict{
        {"autoStart", autoStart}, {"enableLogging", enableLogging}, {"keptKey", "kept"}};
    if (writePropertyListFile(settingsDir() / "Customer.plist", dict)) {
        throw std::runtime_error("cannot write the Customer property list");
    }
}

std::optional<bool> TestWorld::customerBool(const std::string& key) const {
    return plistValue<bool>(settingsDir() / "Customer.plist", key);
}

std::optional<std::string> TestWorld::defaultsString(const std::string& key) const {
    return plistValue<std::string>(settingsDir() / "defaults.plist", key);
}

std::optional<bool> TestWorld::defaultsBool(const std::string& key) const {
    return plistValue<bool>(settingsDir() / "defaults.plist", key);
}

namespace {

void setDefault(const std::filesystem::path& file, const std::string& key, PlistValue value) {
    // A file that yields no dictionary counts as empty; otherwise the whole dictionary goes back
    // with one key set.
    auto dict = readPropertyListFile(file).dictionary.value_or(PlistValue::Dictionary{});
    dict[key] = std::move(value);
    if (writePropertyListFile(file, dict)) {
        throw std::runtime_error("cannot write the user defaults");
    }
}

} // namespace

void TestWorld::setDefaultsString(const std::string& key, const std::string& value) const {
    setDefault(settingsDir() / "defaults.plist", key, value);
}

void TestWorld::setDefaultsBool(const std::string& key, bool value) const {
    setDefault(settingsDir() / "defaults.plist", key, value);
}

std::filesystem::path simDevice(const relayworld::ChildProcess& sim) {
    const std::string ready = sim.stderrText();
    const auto arrow = ready.find(" -> ");
    if (arrow == std::string::npos) {
        return {};
    }
    // The 4 skips the arrow text itself. In "a -> /dev/pts/7" plus a newline the arrow is at 1 and
    // the newline at 15, so 10 characters from 5 are taken. Without a newline the count is huge
    // and substr stops at the end.
    return ready.substr(arrow + 4, ready.find('\n', arrow) - arrow - 4);
}

} // namespace vantrel::test
