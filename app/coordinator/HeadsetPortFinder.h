#pragma once

#include "serial/SerialDeviceRegistry.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace relay {

/// Answers which headset device nodes exist, from the node names the device registry sees (the
/// directory's and the named devices, of the pinned one alone when set). Opens nothing. Every
/// query reads the directory afresh through the registry, which any thread may ask; the
/// candidate list (serialPortArray) is the coordinator's loop's once start-up has made it.
class HeadsetPortFinder {
public:
    /// A device given a headset name on the command line: seen as the node `node` at `path`.
    using NamedDevice = vantrel::SerialDeviceRegistry::NamedDevice;

    /// `init`: lists the candidates once into serialPortArray (which may set isfoundDevices).
    /// With a `pinnedNode` ("tty.<Name>"), that node is the only one there is to every query:
    /// the relay opens no other, so no other may make it expect a headset.
    explicit HeadsetPortFinder(std::filesystem::path deviceDir = "/dev",
                               std::vector<NamedDevice> namedDevices = {},
                               std::string pinnedNode = {});

    /// The full paths of all candidate nodes present now, in listing order (named devices
    /// after the directory's); sets isfoundDevices when there is one.
    std::vector<std::string> getSerialPortArray();
    /// Whether the node "tty.LumoPulse" exists now (other nodes are not looked at).
    bool isOnlyLumoPulseExists() const;
    /// Whether a node whose name contains "LumoPulseMobile" exists now.
    bool isOnlyLumoPulseMobileExists() const;

    /// The candidate list taken at creation.
    std::vector<std::string> serialPortArray() const;
    /// Replaces the candidate list.
    void setSerialPortArray(std::vector<std::string> ports);
    /// Makes `pinnedNode` ("tty.<Name>", empty: every node) the one node there is from now on.
    void setPinnedNode(const std::string& pinnedNode);
    /// Whether a headset candidate was seen or the coordinator marked one present.
    bool isfoundDevices() const { return isfoundDevices_.load(); }
    /// Marks the headset as present or gone.
    void setIsfoundDevices(bool found) { isfoundDevices_.store(found); }

    /// Whether `name` is a terminal node: it begins with "tty.".
    static bool isTerminalNode(const std::string& name);
    /// Whether `name` is a terminal node holding "Lumo", "Sorrel", "Quorvel" or "Kerrow".
    static bool isCandidate(const std::string& name);
    /// Whether a connection attempt is ever made for the node `name`: "tty.LumoPulse", or a
    /// node whose name holds "LumoPulseMobile" (and that the link takes as a candidate).
    /// Other candidates are listed but never connected.
    static bool isConnectedModel(const std::string& name);
    /// The names that connect, for messages: where a user reads why a headset is not.
    static constexpr const char* kConnectedNames =
        "tty.LumoPulse, or a name that holds LumoPulseMobile (tty.LumoPulseMobile, "
        "tty.LumoPulseMobile-2)";
    /// The candidate nodes present now that are never connected (isConnectedModel false).
    std::vector<std::string> unconnectedCandidates() const;

private:
    vantrel::SerialDeviceRegistry registry_;   ///< what is seen of the devices
    std::atomic<bool> isfoundDevices_{false};  ///< see isfoundDevices()
    std::vector<std::string> serialPortArray_; ///< see serialPortArray()
};

} // namespace relay
