#include "program/Troubleshooting.h"

#include "Server/GCDAsyncServer.h"
#include "coordinator/VerifySerialPort.h"

#include "platform/LogFormat.h"
#include "platform/NumberFormat.h"
#include "serial/SerialDeviceRegistry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace relay {
namespace {

std::string accessProblem(const std::string& path) {
    if (::access(path.c_str(), R_OK | W_OK) == 0) {
        return {};
    }
    const int error = errno;
    std::string text = std::strerror(error);
    if (error == EACCES || error == EPERM) {
        text += " (add yourself to the group that owns it, on Debian: sudo adduser $USER dialout, "
                "then log in again)";
    }
    return text;
}

} // namespace

TroubleshootingReport makeTroubleshootingReport(const std::filesystem::path& deviceDirectory,
                                                const GCDAsyncServer* server,
                                                RecordingState recording, std::string version) {
    TroubleshootingReport report;
    report.deviceDirectory = deviceDirectory.string();
    std::error_code ec;
    std::filesystem::directory_iterator probe(deviceDirectory, ec);
    if (ec) {
        report.deviceDirectoryProblem = ec.message();
    }
    for (const auto& device : vantrel::matchingDevices(deviceDirectory)) {
        TroubleshootingReport::Port port;
        port.node = "tty." + device.name;
        std::error_code resolveError;
        const auto target = std::filesystem::canonical(device.dialinPath, resolveError);
        port.path = resolveError ? device.dialinPath : target.string();
        port.candidate = VerifySerialPort::isCandidate(port.node);
        port.connects = port.candidate && VerifySerialPort::isConnectedModel(port.node);
        port.access = accessProblem(device.calloutPath);
        report.ports.push_back(std::move(port));
    }
    std::sort(report.ports.begin(), report.ports.end(),
              [](const auto& a, const auto& b) { return a.node < b.node; });
    if (server != nullptr) {
        report.tcpPort = server->listeningPort();
        report.listening = server->listeningAddresses();
        report.clientCount = std::max(0, static_cast<int>(server->acceptCount()));
    }
    report.logDestination = logDestinationText();
    report.recording = std::move(recording);
    report.version = std::move(version);
    return report;
}

std::string logDestinationText() {
    if (vantrel::standardErrorIsJournal()) {
        return "the journal: journalctl --user -t vantrel-relay";
    }
    if (::isatty(STDERR_FILENO) == 1) {
        return "the terminal the relay was started from";
    }
    char target[512];
    const ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
    if (n > 0) {
        return "standard error, " + std::string(target, static_cast<std::size_t>(n));
    }
    return "standard error";
}

std::string TroubleshootingReport::text() const {
    std::string out = "Vantrel Relay " + version + "\n";
    out += "Device folder: " + deviceDirectory;
    if (!deviceDirectoryProblem.empty()) {
        out += " (cannot be read: " + deviceDirectoryProblem + ")";
    }
    out += "\n";
    if (std::none_of(ports.begin(), ports.end(), [](const Port& p) { return p.connects; })) {
        out += std::string("  the relay connects ") + VerifySerialPort::kConnectedNames + "\n";
    }
    if (ports.empty()) {
        out += "  no tty.<Name> node: name your headset's port (udev rule, or --device "
               "LumoPulse=/dev/rfcomm0)\n";
    }
    for (const auto& port : ports) {
        out += "  " + port.node + " -> " + port.path;
        out += port.connects    ? "  headset"
               : port.candidate ? "  a headset name the relay never connects"
                                : "  not a headset name";
        out += port.access.empty() ? ", you may open it" : ", cannot be opened: " + port.access;
        out += "\n";
    }
    if (!headsetFailure.empty()) {
        out += "Headset failure: " + headsetFailure + "\n";
    }
    if (listening.empty()) {
        out += "Clients: not listening";
        if (tcpPort != 0) {
            out += " (port " + vantrel::formatInt(tcpPort) + ")";
        }
        out += "\n";
    } else {
        out += "Clients connect to:";
        for (const auto& address : listening) {
            out += " " + address;
        }
        out += "\n";
    }
    out += "Connected clients: " + vantrel::formatInt(clientCount) + "\n";
    out += "Log: " + logDestination + "\n";
    // "on" only while rows reach a file: a switch that is on records nothing without a headset
    // or with a file that cannot be written.
    const std::string folder = recording.folder.string();
    if (!recording.switchedOn) {
        out += "Recording: off, in " + folder + "\n";
    } else if (!recording.running) {
        out += "Recording: switched on, waiting for a headset, in " + folder + "\n";
    } else if (!recording.problem.empty()) {
        out += "Recording: failing, nothing is recorded: " + recording.problem + "\n";
    } else {
        out += "Recording: on, in " + folder + "\n";
    }
    return out;
}

} // namespace relay
