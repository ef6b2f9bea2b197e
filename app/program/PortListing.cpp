#include "program/PortListing.h"

#include "bluetooth/BluetoothHeadsets.h"
#include "coordinator/HeadsetPortFinder.h"
#include "link/HeadsetLink.h"
#include "platform/EventLoop.h"
#include "serial/SerialDeviceRegistry.h"

#include <algorithm>
#include <memory>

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

// What a node is to the relay: whether it ever makes a connection attempt for it.
HeadsetPortsView::Role headsetRole(const std::string& deviceName, const std::string& pinned) {
    using Role = HeadsetPortsView::Role;
    const std::string node = "tty." + deviceName;
    if (!pinned.empty() && deviceName == pinned) {
        return Role::Pinned;
    }
    if (HeadsetPortFinder::isConnectedModel(node)) {
        return pinned.empty() ? Role::Connects : Role::PinnedElsewhere;
    }
    if (HeadsetPortFinder::isCandidate(node) && vantrel::HeadsetLink::isCandidateName(deviceName)) {
        return Role::NeverConnected;
    }
    return Role::None;
}

// What --list-ports says of a node with `role`.
std::string headsetMark(HeadsetPortsView::Role role, const std::string& pinned) {
    using Role = HeadsetPortsView::Role;
    switch (role) {
    case Role::Pinned:
        return "  headset: pinned with --headset, the only one the relay opens";
    case Role::Connects:
        return "  headset: the relay connects it";
    case Role::PinnedElsewhere:
        return "  headset, never opened: the relay is pinned to " + pinned;
    case Role::NeverConnected:
        return "  headset candidate, never connected (not a model the relay connects)";
    case Role::None:
        break;
    }
    return "";
}

ListedPort listedHeadset(const std::string& name, const std::filesystem::path& path, bool named,
                         const std::string& pinned) {
    const auto role = headsetRole(name, pinned);
    return {name, path, "", named, headsetMark(role, pinned), role};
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
            listedHeadset(device.name, device.dialinPath, false, options.headset));
    }
    const auto paired = vantrel::bluetoothDevices();
    for (const auto& device : options.devices) {
        const bool isPaired = std::any_of(paired.begin(), paired.end(), [&](const auto& headset) {
            return headset.calloutPath == device.path.string();
        });
        if (!isPaired) {
            listing.headsets.push_back(
                listedHeadset(device.name, device.path, true, options.headset));
        }
    }
    for (const auto& headset : paired) {
        const bool named =
            std::any_of(options.devices.begin(), options.devices.end(), [&](const auto& device) {
                return device.path.string() == headset.calloutPath;
            });
        listing.bluetooth.push_back(
            listedHeadset(headset.name, headset.calloutPath, named, options.headset));
    }
    for (const auto* ports : {&listing.headsets, &listing.bluetooth}) {
        for (const auto& device : *ports) {
            listing.pinnedThere = listing.pinnedThere || device.name == options.headset;
        }
    }
    for (const auto& path : unnamedSerialPorts(options.deviceDir)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(path, ec);
        listing.unnamed.push_back({"", path, ec ? std::string() : target.string(), false, "", {}});
    }
    return listing;
}

vantrel::BluetoothHeadsets::Naming bluetoothNaming(const RelayOptions& options) {
    vantrel::BluetoothHeadsets::Naming naming;
    for (const auto& device : options.devices) {
        if (isBluetoothDevice(device)) {
            naming.byAddress[device.path.string().substr(vantrel::kBluetoothPathPrefix.size())] =
                device.name;
        }
    }
    return naming;
}

void lookUpBluetoothHeadsets(const RelayOptions& options) {
    const auto naming = bluetoothNaming(options);
    vantrel::EventLoop loop;
    std::unique_ptr<vantrel::BluetoothHeadsets> headsets;
    loop.post([&] {
        vantrel::BluetoothHeadsets::Callbacks callbacks;
        callbacks.listed = [&] {
            std::vector<vantrel::SerialDevice> devices;
            for (const auto& headset : headsets->headsets()) {
                devices.push_back(vantrel::bluetoothDevice(headset.name, headset.address));
            }
            vantrel::setBluetoothDevices(std::move(devices));
            headsets.reset(); // on the loop, where it lives
            loop.stop();
        };
        headsets = std::make_unique<vantrel::BluetoothHeadsets>(std::move(callbacks), naming, loop);
    });
    loop.run();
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
    for (const auto* ports : {&listing.headsets, &listing.bluetooth}) {
        for (const auto& port : *ports) {
            lines.push_back(headsetLine(port));
        }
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

namespace {

// The name a serial device without one gets when it is chosen: one the relay connects that
// no listed headset has yet.
std::string freeHeadsetName(const PortListing& listing) {
    const auto taken = [&listing](const std::string& name) {
        return std::any_of(listing.headsets.begin(), listing.headsets.end(),
                           [&name](const ListedPort& port) { return port.name == name; });
    };
    std::string name = "LumoPulseMobile";
    for (int n = 2; taken(name); ++n) {
        name = "LumoPulseMobile-" + std::to_string(n);
    }
    return name;
}

} // namespace

HeadsetPortsView headsetPortsView(const RelayOptions& options) {
    using Kind = HeadsetPortChoice::Kind;
    HeadsetPortsView view;
    const auto fileLine = [&options](const std::string& option) {
        const auto line = options.fileOrigins.find(option);
        return line != options.fileOrigins.end() ? line->second : std::string();
    };
    if (!options.headset.empty()) {
        view.rule = HeadsetPortsView::Rule::Pinned;
        view.subject = "tty." + options.headset;
        view.origin = fileLine("--headset");
        if (view.origin.empty()) {
            view.commandLine = "--headset " + options.headset;
        }
        view.chosen = HeadsetPortChoice{Kind::Headset, options.headset, ""};
    } else {
        view.rule =
            options.devices.empty() ? HeadsetPortsView::Rule::Any : HeadsetPortsView::Rule::Named;
        view.subject = options.deviceDir.string();
        view.chosen = HeadsetPortChoice{};
    }
    std::string named;
    for (const auto& device : options.devices) {
        named +=
            (named.empty() ? "" : "\n") + ("tty." + device.name) + " = " + device.path.string();
        const auto origin = fileLine("--device " + device.name);
        if (origin.empty() && view.commandLine.empty()) {
            view.commandLine = "--device " + device.name + "=" + device.path.string();
        }
        if (view.rule == HeadsetPortsView::Rule::Named && view.origin.empty()) {
            view.origin = origin;
        }
    }
    if (view.rule == HeadsetPortsView::Rule::Named) {
        view.subject = named;
    }
    const PortListing listing = listSerialPorts(options);
    if (listing.unreadable) {
        view.unreadable = listing.unreadable.message();
        return view;
    }
    for (const auto& port : listing.headsets) {
        view.ports.push_back({"tty." + port.name, port.path.string(), port.role,
                              HeadsetPortChoice{Kind::Headset, port.name, ""}});
    }
    const std::string name = freeHeadsetName(listing);
    for (const auto& port : listing.unnamed) {
        view.ports.push_back(
            {"", port.path.string() + (port.target.empty() ? "" : " -> " + port.target),
             HeadsetPortsView::Role::None,
             HeadsetPortChoice{Kind::Device, name, port.path.string()}});
    }
    return view;
}

} // namespace relay
