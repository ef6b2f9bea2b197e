/*
 * Filters the device registry's nodes by name to tell which headsets are present and which of them
 * the relay connects. Queries ask the registry anew, while serialPortArray_ is a stored list that
 * changes only when set. The found flag is raised by a listing that meets a candidate, and lowered
 * only through its setter.
 */
#include "coordinator/HeadsetPortFinder.h"

#include "link/HeadsetLink.h"

#include <array>
#include <string_view>

namespace relay {

// The registry takes the pinned name without its prefix: "tty.LumoPulse" is passed as "LumoPulse".
// The first listing runs in the body, when the registry and the flag it uses are both built.
HeadsetPortFinder::HeadsetPortFinder(std::filesystem::path deviceDir,
                                     std::vector<NamedDevice> namedDevices, std::string pinnedNode)
    : registry_(std::move(deviceDir), std::move(namedDevices),
                isTerminalNode(pinnedNode) ? pinnedNode.substr(4) : pinnedNode) {
    serialPortArray_ = getSerialPortArray();
}

// Changes what later queries see; the stored list and the found flag keep their values.
void HeadsetPortFinder::setPinnedNode(const std::string& pinnedNode) {
    registry_.setPinned(isTerminalNode(pinnedNode) ? pinnedNode.substr(4) : pinnedNode);
}

bool HeadsetPortFinder::isTerminalNode(const std::string& name) {
    return name.rfind("tty.", 0) == 0;
}

bool HeadsetPortFinder::isCandidate(const std::string& name) {
    static constexpr std::array<std::string_view, 4> kWords = {"Lumo", "Sorrel", "Quorvel",
                                                               "Kerrow"};
    if (!isTerminalNode(name)) {
        return false;
    }
    for (const auto word : kWords) {
        // The word may stand anywhere in the name, and case counts: "tty.MyLumo" is a candidate,
        // "tty.mylumo" is not.
        if (name.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> HeadsetPortFinder::getSerialPortArray() {
    std::vector<std::string> result;
    result.reserve(12);
    for (auto& node : registry_.nodes()) {
        if (isCandidate(node.name)) {
            result.push_back(std::move(node.path));
            isfoundDevices_.store(true);
        }
    }
    return result;
}

// isCandidate must come first: it proves the "tty." prefix, without which substr(4) could throw on
// a short name. "tty.LumoPulse-2" is a candidate but fails the last test, being neither the exact
// name nor a LumoPulseMobile.
bool HeadsetPortFinder::isConnectedModel(const std::string& name) {
    return isCandidate(name) &&
           vantrel::HeadsetLink::isCandidateName(std::string_view(name).substr(4)) &&
           (name == "tty.LumoPulse" || name.find("LumoPulseMobile") != std::string::npos);
}

std::vector<std::string> HeadsetPortFinder::unconnectedCandidates() const {
    std::vector<std::string> names;
    for (const auto& node : registry_.nodes()) {
        if (isCandidate(node.name) && !isConnectedModel(node.name)) {
            names.push_back(node.name);
        }
    }
    return names;
}

bool HeadsetPortFinder::isOnlyLumoPulseExists() const {
    for (const auto& node : registry_.nodes()) {
        if (node.name == "tty.LumoPulse") {
            return true;
        }
    }
    return false;
}

bool HeadsetPortFinder::isOnlyLumoPulseMobileExists() const {
    for (const auto& node : registry_.nodes()) {
        if (node.name.find("LumoPulseMobile") != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> HeadsetPortFinder::serialPortArray() const {
    return serialPortArray_;
}

// getSerialPortArray returns its result without storing it, so a fresh listing reaches
// serialPortArray() only through here.
void HeadsetPortFinder::setSerialPortArray(std::vector<std::string> ports) {
    serialPortArray_ = std::move(ports);
}

} // namespace relay
