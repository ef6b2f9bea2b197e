#pragma once

#include "relayworld/ChildProcess.h"
#include "relayworld/TempDir.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::relayworld {

/// One user's world in a fresh temporary folder: home, configuration, documents, runtime and
/// a device directory, with the relay under a program name of its own, so relays of worlds
/// that run at the same time (or the user's own) never take each other for a second
/// instance. Starts the relay and the virtual headset (vantrel-sim) in it. One thread uses it.
class RelayWorld {
public:
    /// What differs between the users of a world.
    struct Options {
        /// Where vantrel-relay and vantrel-sim are; empty: beside the running program.
        std::filesystem::path binDir;
        /// The resources the programs use (VANTREL_RESOURCES); their own lookup when empty.
        std::optional<std::filesystem::path> resources;
        /// The relay's program name starts so (the name is cut at 15 bytes by the kernel).
        std::string namePrefix = "vrelay-";
        /// The temporary folder's name starts so.
        std::string folderPrefix = "vantrel-world-";
        /// Runs when a program of this world has been reaped.
        std::function<void(const ChildProcess&)> onChildEnd;
        /// The relay program (built beside the others) the world runs.
        std::string relayProgram = "vantrel-relay";
        /// NAME=VALUE entries given to the world's programs in place of the caller's own.
        std::vector<std::string> environment;
        /// Unless `environment` names a system bus (DBUS_SYSTEM_BUS_ADDRESS), the programs get
        /// the caller's; false gives them an address in the world's folder where no bus
        /// listens, so the machine's BlueZ and logind never reach the world.
        bool machineSystemBus = true;
        /// The world's own relay and headset are asked to end (SIGTERM) and given time at the
        /// end, instead of being killed, so a relay run under a memory tool writes its report.
        bool gracefulStop = false;
        /// Leaves the folder in place at the end (for reading the programs' logs) and says
        /// where it is on standard error.
        bool keep = false;
        /// Runs the relay under this program (on PATH, such as heaptrack or valgrind) with its
        /// own words first, for looking into what the relay does under load.
        std::vector<std::string> relayWrapper;
    };

    /// The relay and the headset of start(), and the port the relay listens on.
    struct Running {
        ChildProcess& sim;   ///< the virtual headset
        ChildProcess& relay; ///< the relay
        std::uint16_t port;  ///< its listening port
    };

    /// Creates the folders and the relay's link; throws when it cannot.
    explicit RelayWorld(Options options);
    /// A world with the default options.
    RelayWorld();
    /// Ends the world's own programs, then removes the folder unless kept.
    ~RelayWorld();
    RelayWorld(const RelayWorld&) = delete;
    RelayWorld& operator=(const RelayWorld&) = delete;

    /// The temporary folder.
    const std::filesystem::path& root() const { return dir_.path(); }
    /// $HOME.
    std::filesystem::path home() const { return root() / "home"; }
    /// $XDG_CONFIG_HOME.
    std::filesystem::path config() const { return root() / "config"; }
    /// The relay's settings folder.
    std::filesystem::path settingsDir() const { return config() / "vantrel-relay"; }
    /// $XDG_DOCUMENTS_DIR, where recordings go.
    std::filesystem::path documents() const { return root() / "documents"; }
    /// The device directory the virtual headset and the relay share.
    std::filesystem::path devices() const { return root() / "devices"; }
    /// The autostart entry the relay writes.
    std::filesystem::path autostartEntry() const;
    /// A built program beside the relay.
    std::filesystem::path program(const std::string& name) const { return binDir_ / name; }
    /// The relay program under this world's name (a link to the built program).
    const std::filesystem::path& relayProgram() const { return relayLink_; }
    /// The environment for the programs of this world (the caller's own, with the user's
    /// folders replaced, and the system bus unless the options keep the machine's).
    std::vector<std::string> environment() const;

    /// Starts `program` with `args` in this world's environment, its output captured in the
    /// folder; throws when it cannot start. At its end it gets `endSignal` first, if not 0.
    std::unique_ptr<ChildProcess> launch(const std::filesystem::path& program,
                                         const std::vector<std::string>& args, int endSignal = 0);
    /// Starts a relay with `args` (after --port 0 and --device-dir unless given) and does not
    /// wait for it.
    std::unique_ptr<ChildProcess> launchRelay(std::vector<std::string> args = {});
    /// Waits for a relay's bound port ("Listening on port N"); 0 when it never came.
    static std::uint16_t waitForPort(ChildProcess& relay,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Starts a virtual headset in the device directory (after --device-dir) and waits until
    /// it is ready; throws with its log when it is not. Its end unplugs it (SIGTERM).
    std::unique_ptr<ChildProcess> launchSim(std::vector<std::string> args = {});

    /// Starts the world's relay and waits until it listens; throws with its log otherwise.
    ChildProcess& startRelay(std::vector<std::string> args = {});
    /// Starts the world's virtual headset and waits until it is ready; throws otherwise.
    ChildProcess& startSim(std::vector<std::string> args = {});
    /// The virtual headset with `simArgs`, then the relay with `relayArgs`, listening.
    Running start(std::vector<std::string> simArgs = {}, std::vector<std::string> relayArgs = {});
    /// The world's relay, once started.
    ChildProcess* relay() { return relay_.get(); }
    /// The world's virtual headset, once started.
    ChildProcess* sim() { return sim_.get(); }
    /// The port the world's relay listens on.
    std::uint16_t port() const { return port_; }
    /// When the world's headset said it was ready: its stream starts about then.
    std::chrono::steady_clock::time_point simStart() const { return simStart_; }

private:
    Options options_;                                ///< as given
    TempDir dir_;                                    ///< everything lives here
    std::filesystem::path binDir_;                   ///< built programs
    std::filesystem::path relayLink_;                ///< the relay under this world's name
    std::unique_ptr<ChildProcess> relay_;            ///< the world's relay
    std::unique_ptr<ChildProcess> sim_;              ///< the world's virtual headset
    std::uint16_t port_ = 0;                         ///< the relay's port
    std::chrono::steady_clock::time_point simStart_; ///< the headset's ready line
};

} // namespace vantrel::relayworld
