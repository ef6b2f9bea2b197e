/*
 * Takes a one-time snapshot of the device directory, the server, the log and the recording, then
 * renders it as localized text. makeTroubleshootingReport does the looking, through the file
 * system and the server. text() works only from the stored fields and the given texts, so it shows
 * the state at collection time, not at display time. headsetFailure is not filled while
 * collecting: it stays empty, and its line is left out, unless the caller sets it.
 */
#include "program/Troubleshooting.h"

#include "coordinator/HeadsetPortFinder.h"
#include "coordinator/ResourceProvider.h"
#include "server/ClientServer.h"

#include "platform/LogFormat.h"
#include "platform/NumberFormat.h"
#include "serial/SerialDeviceRegistry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <unistd.h>

namespace relay {
namespace {

/// Why the user may not open `path` (empty: may), and whether it is for want of the right.
std::pair<std::string, bool> accessProblem(const std::string& path) {
    if (::access(path.c_str(), R_OK | W_OK) == 0) {
        return {};
    }
    // Saved first because strerror may itself change errno before the comparison reads it.
    const int error = errno;
    return {std::strerror(error), error == EACCES || error == EPERM};
}

/// The text of `key` with %1, %2, ... replaced by `args` in order.
std::string filled(const ResourceProvider& texts, std::string_view key,
                   std::initializer_list<std::string_view> args = {}) {
    // Each argument replaces only the first occurrence of its mark. With "%1 of %2" and the
    // arguments "a", "b" the result is "a of b"; an argument whose mark the text lacks is dropped
    // silently.
    std::string text = texts.localizedString(key);
    int n = 1;
    for (std::string_view arg : args) {
        const std::string mark = "%" + vantrel::formatInt(n++);
        if (const auto at = text.find(mark); at != std::string::npos) {
            text.replace(at, mark.size(), arg);
        }
    }
    return text;
}

} // namespace

TroubleshootingReport makeTroubleshootingReport(const std::filesystem::path& deviceDirectory,
                                                const ClientServer* server,
                                                RecordingState recording, std::string version) {
    TroubleshootingReport report;
    report.deviceDirectory = deviceDirectory.string();
    std::error_code ec;
    // Opened only to learn whether the directory can be read; the error_code overload reports a
    // failure in `ec` instead of throwing.
    std::filesystem::directory_iterator probe(deviceDirectory, ec);
    if (ec) {
        report.deviceDirectoryProblem = ec.message();
    }
    for (const auto& device : vantrel::matchingDevices(deviceDirectory)) {
        TroubleshootingReport::Port port;
        port.node = "tty." + device.name;
        std::error_code resolveError;
        // Follows symbolic links to the real node. A link that does not resolve keeps its own
        // path, so the port is still listed.
        const auto target = std::filesystem::canonical(device.dialinPath, resolveError);
        port.path = resolveError ? device.dialinPath : target.string();
        port.candidate = HeadsetPortFinder::isCandidate(port.node);
        // A connecting port is thus always a candidate too, which text() relies on when it picks
        // the wording.
        port.connects = port.candidate && HeadsetPortFinder::isConnectedModel(port.node);
        // Access is checked on the callout path, while the path shown comes from the dial-in one.
        std::tie(port.access, port.accessDenied) = accessProblem(device.calloutPath);
        report.ports.push_back(std::move(port));
    }
    std::sort(report.ports.begin(), report.ports.end(),
              [](const auto& a, const auto& b) { return a.node < b.node; });
    // Without a server the defaults stay: port 0, no addresses, no clients.
    if (server != nullptr) {
        report.tcpPort = server->listeningPort();
        report.listening = server->listeningAddresses();
        // A count that turns negative in the conversion is shown as 0.
        report.clientCount = std::max(0, static_cast<int>(server->acceptCount()));
    }
    report.log = logDestination();
    report.recording = std::move(recording);
    report.version = std::move(version);
    return report;
}

LogDestination logDestination() {
    using Kind = LogDestination::Kind;
    // The order matters: a journal socket or a terminal also has a readable link under /proc, so
    // testing the link first would report either one as a file.
    if (vantrel::standardErrorIsJournal()) {
        return {Kind::Journal, {}};
    }
    if (::isatty(STDERR_FILENO) == 1) {
        return {Kind::Terminal, {}};
    }
    char target[512];
    // readlink adds no terminating zero, so the string is built from the returned length. A target
    // longer than 511 bytes is cut there.
    const ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
    if (n > 0) {
        return {Kind::File, std::string(target, static_cast<std::size_t>(n))};
    }
    return {Kind::StandardError, {}};
}

std::string TroubleshootingReport::text(const ResourceProvider& texts) const {
    const auto localized = [&](std::string_view key,
                               std::initializer_list<std::string_view> args = {}) {
        return filled(texts, key, args);
    };
    std::string out = localized("troubleVersion", {version}) + "\n";
    out += localized("troubleDeviceFolder", {deviceDirectory});
    if (!deviceDirectoryProblem.empty()) {
        out += localized("troubleDeviceFolderUnreadable", {deviceDirectoryProblem});
    }
    out += "\n";
    // Also true for an empty list, so a folder without nodes gets this hint and the line below
    // saying there are none.
    if (std::none_of(ports.begin(), ports.end(), [](const Port& p) { return p.connects; })) {
        // The names HeadsetPortFinder::isConnectedModel takes, in the user's words around them.
        out += "  " +
               localized("troubleConnectedNames", {"tty.LumoPulse", "LumoPulseMobile",
                                                   "tty.LumoPulseMobile, tty.LumoPulseMobile-2"}) +
               "\n";
    }
    if (ports.empty()) {
        out += "  " + localized("troubleNoNodes") + "\n";
    }
    for (const auto& port : ports) {
        out += "  " + port.node + " -> " + port.path + "  ";
        // `connects` is tested first because such a port is a candidate as well; the middle text
        // is for candidates that are never connected to.
        out += localized(port.connects    ? "troublePortHeadset"
                         : port.candidate ? "troublePortNeverConnected"
                                          : "troublePortNotHeadset");
        if (port.access.empty()) {
            out += localized("troublePortOpens");
        } else {
            out += localized("troublePortBlocked", {port.access});
            // The group hint appears only for a refused permission; a node that has vanished, say,
            // gives its reason alone.
            if (port.accessDenied) {
                out += localized("troublePortGroupHint");
            }
        }
        out += "\n";
    }
    if (!headsetFailure.empty()) {
        out += localized("troubleHeadsetFailure", {headsetFailure}) + "\n";
    }
    if (listening.empty()) {
        // A port that is known but has no listening address is named in the message; port 0 gets
        // the text without a number.
        out += tcpPort != 0 ? localized("troubleNotListeningOnPort", {vantrel::formatInt(tcpPort)})
                            : localized("troubleNotListening");
        out += "\n";
    } else {
        std::string addresses;
        for (const auto& address : listening) {
            addresses += (addresses.empty() ? "" : " ") + address;
        }
        out += localized("troubleListening", {addresses}) + "\n";
    }
    out += localized("troubleClients", {vantrel::formatInt(clientCount)}) + "\n";
    switch (log.kind) {
    case LogDestination::Kind::Journal:
        out += localized("troubleLogJournal");
        break;
    case LogDestination::Kind::Terminal:
        out += localized("troubleLogTerminal");
        break;
    case LogDestination::Kind::File:
        out += localized("troubleLogFile", {log.file});
        break;
    case LogDestination::Kind::StandardError:
        out += localized("troubleLogStandardError");
        break;
    }
    out += "\n";
    // "on" only while rows reach a file: a switch that is on records nothing without a headset
    // or with a file that cannot be written.
    const std::string folder = recording.folder.string();
    // Each test assumes the ones before it failed: a problem is shown only while the recording is
    // switched on and running, and otherwise stays hidden behind the off or waiting text.
    if (!recording.switchedOn) {
        out += localized("troubleRecordingOff", {folder});
    } else if (!recording.running) {
        out += localized("troubleRecordingWaiting", {folder});
    } else if (!recording.problem.empty()) {
        out += localized("troubleRecordingFailing", {recording.problem});
    } else {
        out += localized("troubleRecordingOn", {folder});
    }
    out += "\n";
    return out;
}

} // namespace relay
