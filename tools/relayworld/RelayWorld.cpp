/*
 * Builds a private folder tree and runs the relay and the virtual headset inside it. The
 * constructor lays out the folders and the relay's link; every program then goes through launch,
 * which gives it the environment put together by environment. The launch methods hand the child to
 * the caller, while the start methods keep it in the world and record the port and the ready time.
 * Readiness is read from what the children print on standard error, so those wordings are part of
 * the contract with the programs.
 */
#include "relayworld/RelayWorld.h"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace vantrel::relayworld {

namespace {

using namespace std::chrono_literals;

// `prefix` and eight random hex digits: different from every other world's relay.
std::string uniqueProgramName(const std::string& prefix) {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string name = prefix;
    // Eight digits after the default seven-letter prefix make 15 bytes, just what the kernel keeps
    // of a name; a longer prefix would push random digits off the end.
    for (int i = 0; i < 8; ++i) {
        name += "0123456789abcdef"[digit(device)];
    }
    return name;
}

} // namespace

// options_ is declared before dir_ and binDir_, so it is already filled when their initialisers
// read it.
RelayWorld::RelayWorld(Options options)
    : options_(std::move(options)), dir_(options_.folderPrefix), binDir_(options_.binDir) {
    if (binDir_.empty()) {
        // The link names the running binary whatever the working directory or argv[0] says.
        binDir_ = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    }
    for (const auto& dir :
         {home(), config(), documents(), devices(), root() / "run", root() / "bin"}) {
        std::filesystem::create_directories(dir);
    }
    // Programs may refuse a runtime directory that others can enter, so it is open to its owner
    // only.
    std::filesystem::permissions(root() / "run", std::filesystem::perms::owner_all);
    // Passed on before the link is made: if that step throws, dir_ is still destroyed, and by then
    // it knows to leave the folder.
    if (options_.keep) {
        dir_.keep();
    }
    relayLink_ = root() / "bin" / uniqueProgramName(options_.namePrefix);
    // A symbolic link can be made to a missing target, so a relay that was never built shows up at
    // launch, not here.
    std::filesystem::create_symlink(program(options_.relayProgram), relayLink_);
}

RelayWorld::RelayWorld() : RelayWorld(Options{}) {}

// Both programs are dropped by hand because members are destroyed in reverse order of declaration,
// which would end sim_ before relay_. dir_ goes after this body, so the folder outlasts both.
RelayWorld::~RelayWorld() {
    if (options_.gracefulStop) {
        if (relay_) {
            relay_->stop(10s);
        }
        if (sim_) {
            sim_->stop(2s);
        }
    }
    // The relay goes first: it would try its headset's link again as soon as the headset ended.
    relay_.reset();
    sim_.reset();
    if (options_.keep) {
        std::cerr << "logs kept in " << root().string() << "\n";
    }
}

std::filesystem::path RelayWorld::autostartEntry() const {
    return config() / "autostart" / "vantrel-relay.desktop";
}

std::vector<std::string> RelayWorld::environment() const {
    // Names dropped from the caller's environment. An entry left in place would stand before its
    // replacement, where getenv finds it first. LC_ALL and LANGUAGE get no new value, as either
    // could override the LANG set below.
    static const std::vector<std::string> replaced = {"HOME",
                                                      "XDG_CONFIG_HOME",
                                                      "XDG_DOCUMENTS_DIR",
                                                      "XDG_RUNTIME_DIR",
                                                      "VANTREL_RESOURCES",
                                                      "LC_ALL",
                                                      "LANG",
                                                      "LANGUAGE"};
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string key = text.substr(0, text.find('='));
        const auto givenHere = [&key](const std::string& given) {
            // The equals sign is part of the comparison, so a given PATHS=x does not displace the
            // caller's PATH.
            return given.compare(0, key.size() + 1, key + "=") == 0;
        };
        if (std::find(replaced.begin(), replaced.end(), key) == replaced.end() &&
            std::none_of(options_.environment.begin(), options_.environment.end(), givenHere)) {
            env.push_back(text);
        }
    }
    env.push_back("HOME=" + home().string());
    env.push_back("XDG_CONFIG_HOME=" + config().string());
    env.push_back("XDG_DOCUMENTS_DIR=" + documents().string());
    env.push_back("XDG_RUNTIME_DIR=" + (root() / "run").string());
    if (options_.resources) {
        env.push_back("VANTREL_RESOURCES=" + options_.resources->string());
    }
    env.push_back("LANG=C.UTF-8");
    const std::string systemBus = "DBUS_SYSTEM_BUS_ADDRESS=";
    // Removing the variable alone would not do: D-Bus clients then fall back to the standard
    // system socket. The caller's entry is erased, and a path inside the folder takes its place.
    if (!options_.machineSystemBus &&
        std::none_of(options_.environment.begin(), options_.environment.end(),
                     [&](const std::string& given) { return given.rfind(systemBus, 0) == 0; })) {
        std::erase_if(env, [&](const std::string& kept) { return kept.rfind(systemBus, 0) == 0; });
        env.push_back(systemBus + "unix:path=" + (root() / "no-system-bus").string());
    }
    env.insert(env.end(), options_.environment.begin(), options_.environment.end());
    return env;
}

std::unique_ptr<ChildProcess> RelayWorld::launch(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 int endSignal) {
    ChildProcess::Options options;
    options.environment = environment();
    options.onEnd = options_.onChildEnd;
    options.endSignal = endSignal;
    return std::make_unique<ChildProcess>(program, args, root(), std::move(options));
}

std::unique_ptr<ChildProcess> RelayWorld::launchRelay(std::vector<std::string> args) {
    auto has = [&](const std::string& option) {
        // A prefix test, so both "--port 5000" and "--port=5000" count as given.
        return std::any_of(args.begin(), args.end(),
                           [&](const std::string& a) { return a.rfind(option, 0) == 0; });
    };
    if (!has("--device-dir")) {
        args.insert(args.begin(), {"--device-dir", devices().string()});
    }
    if (!has("--port")) {
        // Port 0 lets the kernel pick a free port, so worlds running side by side do not collide;
        // waitForPort reads the number it chose.
        args.insert(args.begin(), {"--port", "0"});
    }
    const auto& wrapper = options_.relayWrapper;
    if (wrapper.empty()) {
        return launch(relayLink_, args);
    }
    // A wrapper of "valgrind", "-q" runs valgrind with -q, the relay's link and then the relay's
    // own arguments.
    std::vector<std::string> wrapped(wrapper.begin() + 1, wrapper.end());
    wrapped.push_back(relayLink_.string());
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    std::filesystem::path found = wrapper.front();
    // Only a bare name is looked up on PATH; one with a slash, or one not found there, is passed
    // on as it stands.
    if (wrapper.front().find('/') == std::string::npos) {
        if (auto onPath = findOnPath(wrapper.front()); !onPath.empty()) {
            found = onPath;
        }
    }
    return launch(found, wrapped);
}

std::uint16_t RelayWorld::waitForPort(ChildProcess& relay, std::chrono::milliseconds timeout) {
    const std::string marker = "Listening on port ";
    if (!relay.waitForStderr(marker, timeout)) {
        return 0;
    }
    const std::string text = relay.stderrText();
    // The wait has seen the marker, so find succeeds. strtol stops at the first character that is
    // no digit: "Listening on port 40123" gives 40123.
    return static_cast<std::uint16_t>(
        std::strtol(text.c_str() + text.find(marker) + marker.size(), nullptr, 10));
}

std::unique_ptr<ChildProcess> RelayWorld::launchSim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--device-dir", devices().string()});
    // Ended as a user unplugs it: the headset removes its link. A killed one leaves the link
    // naming its pseudo-terminal's number, which the kernel hands to the next pseudo-terminal
    // made anywhere on the machine; a relay still trying the link then opens another world's
    // headset, whose own relay is refused it as "in use by another program".
    auto sim = launch(program("vantrel-sim"), args, SIGTERM);
    // When this throws, the local pointer is destroyed on the way out, so no half-started headset
    // is left with the caller.
    if (!sim->waitForStderr("vantrel-sim: ready", 10s)) {
        throw std::runtime_error("the virtual headset did not start:\n" + sim->stderrText());
    }
    return sim;
}

ChildProcess& RelayWorld::startRelay(std::vector<std::string> args) {
    // A repeated call destroys the earlier relay, so references to it end here. If the new one
    // never listens, it stays in relay_ with port_ at 0.
    relay_ = launchRelay(std::move(args));
    port_ = waitForPort(*relay_);
    if (port_ == 0) {
        throw std::runtime_error("the relay did not listen:\n" + relay_->stderrText());
    }
    return *relay_;
}

ChildProcess& RelayWorld::startSim(std::vector<std::string> args) {
    // Assigned only once the headset is ready; if launchSim throws, the earlier sim_ and simStart_
    // stay as they were.
    sim_ = launchSim(std::move(args));
    simStart_ = std::chrono::steady_clock::now();
    return *sim_;
}

RelayWorld::Running RelayWorld::start(std::vector<std::string> simArgs,
                                      std::vector<std::string> relayArgs) {
    // The headset comes first, so it is ready in the shared device directory before the relay
    // starts looking there.
    auto& sim = startSim(std::move(simArgs));
    auto& relay = startRelay(std::move(relayArgs));
    return {sim, relay, port_};
}

} // namespace vantrel::relayworld
