#include "program/PortListing.h"

#include "coordinator/VerifySerialPort.h"
#include "link/VantrelPello.h"
#include "serial/SerialDeviceRegistry.h"

#include <algorithm>

namespace relay {
namespace {

// Serial ports that have no headset name yet: the usual kernel names of USB and Bluetooth
// serial adapters, so --list-ports can say which PATH to give --device.
bool looksLikeUnnamedSerialPort(const std::string& name) {
    for (const char* prefix : {"ttyUSB", "ttyACM", "rfcomm"}) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// What --list-ports says of a node: whether the relay ever makes a connection attempt for it.
std::string headsetMark(const std::string& deviceName, const std::string& pinned) {
    const std::string node = "tty." + deviceName;
    if (!pinned.empty() && deviceName == pinned) {
        return "  headset: pinned with --headset, the only one the relay opens";
    }
    if (VerifySerialPort::isConnectedModel(node)) {
        return pinned.empty() ? "  headset: the relay connects it"
                              : "  headset, never opened: the relay is pinned to " + pinned;
    }
    if (VerifySerialPort::isCandidate(node) && vantrel::VantrelPello::isCandidateName(deviceName)) {
        return "  headset candidate, never connected (not a model the relay connects)";
    }
    return "";
}

// The serial ports of `deviceDir` that have no headset name yet, under their kernel names
// (and the stable names udev gives them in serial/by-id, which /dev has), sorted.
std::vector<std::filesystem::path> unnamedSerialPorts(const std::filesystem::path& deviceDir) {
    std::vector<std::filesystem::path> ports;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(deviceDir, ec)) {
        if (looksLikeUnnamedSerialPort(entry.path().filename().string())) {
            ports.push_back(entry.path());
        }
    }
    std::sort(ports.begin(), ports.end());
    std::vector<std::filesystem::path> stable;
    for (const auto& entry :
         std::filesystem::directory_iterator(deviceDir / "serial" / "by-id", ec)) {
        stable.push_back(entry.path());
    }
    std::sort(stable.begin(), stable.end());
    ports.insert(ports.end(), stable.begin(), stable.end());
    return ports;
}

} // namespace

PortListing listSerialPorts(const RelayOptions& options) {
    PortListing listing;
    std::filesystem::directory_iterator probe(options.deviceDir, listing.unreadable);
    if (listing.unreadable) {
        return listing;
    }
    for (const auto& device : vantrel::matchingDevices(options.deviceDir)) {
        listing.headsets.push_back(
            {device.name, device.dialinPath, "", false, headsetMark(device.name, options.headset)});
    }
    for (const auto& device : options.devices) {
        listing.headsets.push_back(
            {device.name, device.path, "", true, headsetMark(device.name, options.headset)});
    }
    for (const auto& device : listing.headsets) {
        listing.pinnedThere = listing.pinnedThere || device.name == options.headset;
    }
    for (const auto& path : unnamedSerialPorts(options.deviceDir)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(path, ec);
        listing.unnamed.push_back({"", path, ec ? std::string() : target.string(), false, ""});
    }
    return listing;
}

std::string headsetLine(const ListedPort& port) {
    return "tty." + port.name + "  " + port.path.string() + (port.named ? " (--device)" : "") +
           port.mark;
}

std::string unnamedLine(const ListedPort& port) {
    return port.path.string() + (port.target.empty() ? "" : " -> " + port.target);
}

std::vector<std::string> listingLines(const PortListing& listing) {
    std::vector<std::string> lines;
    for (const auto& port : listing.headsets) {
        lines.push_back(headsetLine(port));
    }
    for (const auto& port : listing.unnamed) {
        lines.push_back(unnamedLine(port));
    }
    return lines;
}

std::string portChoiceOrigin(const RelayOptions& options) {
    const auto origin = [&options](const std::string& option, const std::string& given) {
        const auto line = options.fileOrigins.find(option);
        return line != options.fileOrigins.end() ? line->second : given + " on the command line";
    };
    if (!options.headset.empty()) {
        return "pinned to tty." + options.headset + " by " +
               origin("--headset", "--headset " + options.headset);
    }
    if (!options.devices.empty()) {
        std::string text;
        for (const auto& device : options.devices) {
            text += (text.empty() ? "" : "; ") + ("tty." + device.name) + " = " +
                    device.path.string() + " named by " +
                    origin("--device " + device.name, "--device " + device.name);
        }
        return text;
    }
    return "any headset found in " + options.deviceDir.string();
}

} // namespace relay
