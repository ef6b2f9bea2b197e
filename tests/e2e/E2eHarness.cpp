/*
 * Runs real programs for end-to-end tests and observes them from outside. A RelayWorld lays out a
 * temporary folder and an environment pointing into it, and hands both to Process, which spawns a
 * program with its output going to files. Waiting is done by polling those files: waitForPort
 * finds the relay's port there, and a Client can then connect to it. splitMessages and rawSample
 * take apart what a Client received. Keep a RelayWorld alive longer than its Processes, whose
 * destructors still read the capture files in its folder.
 */
#include "E2eHarness.h"
#include "support/TempDir.h"

#include "platform/PropertyList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace relay::e2e {
namespace {

// A name for this world's relay: short enough that the kernel keeps it whole as the
// process name (15 bytes), different from every other world's.
std::string uniqueProgramName() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string name = "vrelay-";
    // Seven characters of prefix and eight hex digits fill the 15 bytes exactly, so a longer
    // prefix would cost digits.
    for (int i = 0; i < 8; ++i) {
        name += "0123456789abcdef"[digit(device)];
    }
    return name;
}

} // namespace

// The closing CR is part of this constant, whereas splitMessages puts such bytes into
// Message::ending, so a match needs object and ending joined. kLinkLostRecord stops at its brace
// and can equal an object alone.
const std::string kNoContactRecord =
    "{\"veskor\":{\"attention\":0,\"meditation\":0},\"eegPower\":{\"delta\":0,\"theta\":0,"
    "\"lowAlpha\":0,\"highAlpha\":0,\"lowBeta\":0,\"highBeta\":0,\"lowGamma\":0,\"highGamma\":0},"
    "\"poorSignalLevel\":200}\r";
const std::string kLinkLostRecord = "{\"poorSignalLevel\":-1}";

std::filesystem::path programPath(const std::string& name) {
    return std::filesystem::path(VANTREL_BIN_DIR) / name;
}

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment,
                 const std::filesystem::path& captureDir) {
    // Counts across the whole test process, so two runs of one program keep separate captures:
    // vantrel-sim-0.err, then vantrel-sim-1.err.
    static int serial = 0;
    std::string stem = program.filename().string() + "-" + std::to_string(serial++);
    stdoutPath_ = captureDir / (stem + ".out");
    stderrPath_ = captureDir / (stem + ".err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked signals and ignored dispositions survive exec. An empty mask and default actions
    // keep the child from inheriting whatever the test runner had set for these signals.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, signo);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStorage{program.string()};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<std::string> envStorage = environment;
    // These pointers lead into argStorage and envStorage, which must be complete by now and
    // unchanged until the spawn returns, since a growing vector would move its strings.
    std::vector<char*> argv;
    for (auto& arg : argStorage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : envStorage) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno, and the id it leaves behind
    // after a failure means nothing.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program.string());
    }
}

Process::~Process() {
    // A reaped child must not be signalled, because its id may belong to another process by now.
    // Otherwise SIGKILL, which cannot be caught, lets the blocking waitpid end, and the child
    // writes nothing more before its capture is read below.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Under a sanitizer build the programs report there; the process ends with status 0 all
    // the same, so the report is the only sign.
    const std::string text = stderrText();
    for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                               "ERROR: LeakSanitizer", "runtime error: "}) {
        if (auto at = text.find(report); at != std::string::npos) {
            ADD_FAILURE() << "sanitizer report from " << stderrPath_.filename().string() << ":\n"
                          << text.substr(at, 4000);
            break;
        }
    }
}

void Process::signal(int signo) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signo);
    }
}

// Polls every 5 ms and keeps the result in status_, because a child can be reaped just once; later
// calls return the stored value. A zero timeout still makes one check.
std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit with 3 gives 3; death by SIGKILL gives 128 + 9 = 137, as in a shell.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

// Asking also reaps: once this returns false, status_ is set and signal() does nothing.
bool Process::running() {
    return !waitExit(0ms);
}

std::string Process::stderrText() const {
    return vantrel::test::readText(stderrPath_);
}

std::string Process::stdoutText() const {
    return vantrel::test::readText(stdoutPath_);
}

bool Process::waitForStderr(const std::string& part, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (stderrText().find(part) != std::string::npos) {
            return true;
        }
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            // The program may have written the text after the check above and then ended, so the
            // file is read once more before giving up.
            return stderrText().find(part) != std::string::npos;
        }
        std::this_thread::sleep_for(10ms);
    }
}

std::size_t Process::stderrCount(const std::string& part) const {
    std::string text = stderrText();
    std::size_t count = 0;
    // Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

RelayWorld::RelayWorld() {
    for (const auto& dir : {home(), config(), documents(), devices(), root() / "run"}) {
        std::filesystem::create_directories(dir);
    }
    std::filesystem::permissions(root() / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(root() / "bin");
    // Linux names a process after the file name executed, here the link's and not its target's, so
    // the link gives this relay its own name.
    relayLink_ = root() / "bin" / uniqueProgramName();
    std::filesystem::create_symlink(programPath("vantrel-relay"), relayLink_);
}

std::filesystem::path RelayWorld::autostartEntry() const {
    return config() / "autostart" / "vantrel-relay.desktop";
}

std::vector<std::string> RelayWorld::environment() const {
    // Left out of the copy so that no variable is set twice. LC_ALL and LANGUAGE are not set again
    // below, as they would override LANG.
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
        std::string text = *entry;
        std::string key = text.substr(0, text.find('='));
        if (std::find(replaced.begin(), replaced.end(), key) == replaced.end()) {
            env.push_back(text);
        }
    }
    env.push_back("HOME=" + home().string());
    env.push_back("XDG_CONFIG_HOME=" + config().string());
    env.push_back("XDG_DOCUMENTS_DIR=" + documents().string());
    env.push_back("XDG_RUNTIME_DIR=" + (root() / "run").string());
    env.push_back(std::string("VANTREL_RESOURCES=") + VANTREL_RESOURCE_DIR);
    env.push_back("LANG=C.UTF-8");
    return env;
}

std::unique_ptr<Process> RelayWorld::startRelay(std::vector<std::string> args) {
    // Matches by prefix, so --port=0 counts as given just like --port 0, and so would a longer
    // option beginning with --port.
    auto has = [&](const std::string& option) {
        return std::any_of(args.begin(), args.end(),
                           [&](const std::string& a) { return a.rfind(option, 0) == 0; });
    };
    if (!has("--device-dir")) {
        args.insert(args.begin(), {"--device-dir", devices().string()});
    }
    if (!has("--port")) {
        args.insert(args.begin(), {"--port", "0"});
    }
    return std::make_unique<Process>(relayLink_, args, environment(), root());
}

std::uint16_t RelayWorld::waitForPort(Process& relay, std::chrono::milliseconds timeout) {
    const std::string marker = "Listening on port ";
    if (!relay.waitForStderr(marker, timeout)) {
        return 0;
    }
    std::string text = relay.stderrText();
    auto at = text.find(marker) + marker.size();
    // Six characters cover the longest port, five digits, plus one; stoi stops at the first
    // non-digit, so 40123 and a newline give 40123.
    return static_cast<std::uint16_t>(std::stoi(text.substr(at, 6)));
}

std::unique_ptr<Process> RelayWorld::startSim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--device-dir", devices().string()});
    auto sim = std::make_unique<Process>(programPath("vantrel-sim"), args, environment(), root());
    if (!sim->waitForStderr("vantrel-sim: ready", 10s)) {
        throw std::runtime_error("the virtual headset did not start: " + sim->stderrText());
    }
    return sim;
}

void RelayWorld::writeCustomer(bool autoStart, bool enableLogging) const {
    vantrel::PlistValue::Dictionary dict{
        {"autoStart", autoStart}, {"enableLogging", enableLogging}, {"keptKey", "kept"}};
    if (vantrel::writePropertyListFile(settingsDir() / "Customer.plist", dict)) {
        throw std::runtime_error("cannot write the Customer property list");
    }
}

std::optional<bool> RelayWorld::customerBool(const std::string& key) const {
    auto read = vantrel::readPropertyListFile(settingsDir() / "Customer.plist");
    if (!read.dictionary) {
        return std::nullopt;
    }
    auto found = read.dictionary->find(key);
    // Tests whether get<bool>() yielded something, not the boolean itself: a stored false comes
    // back as false, while an unreadable file, a missing key or a value without a boolean gives
    // nullopt. The two readers of defaults.plist work the same way.
    if (found == read.dictionary->end() || !found->second.get<bool>()) {
        return std::nullopt;
    }
    return *found->second.get<bool>();
}

std::optional<std::string> RelayWorld::defaultsString(const std::string& key) const {
    auto read = vantrel::readPropertyListFile(settingsDir() / "defaults.plist");
    if (!read.dictionary) {
        return std::nullopt;
    }
    auto found = read.dictionary->find(key);
    if (found == read.dictionary->end() || !found->second.get<std::string>()) {
        return std::nullopt;
    }
    return *found->second.get<std::string>();
}

std::optional<bool> RelayWorld::defaultsBool(const std::string& key) const {
    auto read = vantrel::readPropertyListFile(settingsDir() / "defaults.plist");
    if (!read.dictionary) {
        return std::nullopt;
    }
    auto found = read.dictionary->find(key);
    if (found == read.dictionary->end() || !found->second.get<bool>()) {
        return std::nullopt;
    }
    return *found->second.get<bool>();
}

// Reads the whole dictionary, sets one entry and writes everything back. If no dictionary can be
// read it starts from an empty one, so the file then holds this entry alone.
void RelayWorld::setDefaultsString(const std::string& key, const std::string& value) const {
    auto file = settingsDir() / "defaults.plist";
    auto read = vantrel::readPropertyListFile(file);
    auto dict = read.dictionary.value_or(vantrel::PlistValue::Dictionary{});
    dict[key] = value;
    if (vantrel::writePropertyListFile(file, dict)) {
        throw std::runtime_error("cannot write the user defaults");
    }
}

Client::Client(std::uint16_t port) {
    // Close-on-exec keeps programs spawned later from inheriting the socket; their copy would hold
    // the connection open after this Client closes it.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when the constructor throws, so the socket has to be closed
    // here.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("cannot connect to the relay on port " + std::to_string(port));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool Client::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that could end the test program. A send may take only part: if 12 of 30 bytes go, the
        // next call offers 18.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool Client::configure(bool raw) {
    return send(std::string("{\"enableRawOutput\": ") + (raw ? "true" : "false") +
                ", \"format\": \"Json\"}\r\n");
}

void Client::readFor(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (readSome(deadline)) {
    }
}

// Makes one poll and at most one recv. True means the caller may try again, even after an
// interrupted call that brought no bytes; false means the deadline, a failed poll or a finished
// connection, and closed_ marks the last.
bool Client::readSome(std::chrono::steady_clock::time_point deadline) {
    if (closed_) {
        return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Must come before poll, which takes a negative timeout as forever. The cast drops fractions,
    // so less than a millisecond left counts as expired.
    if (left.count() <= 0) {
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
        return true;
    }
    if (ready <= 0) {
        return false;
    }
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
        return true;
    }
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Cuts at balanced braces, not line ends, since endings vary. For {"a":{"b":1}} the depth runs 1,
// 2, 1, 0 and the object ends at the second closing brace. Braces inside strings are counted too,
// so this relies on messages having none there.
std::vector<Message> splitMessages(const std::string& bytes) {
    std::vector<Message> messages;
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto start = bytes.find('{', at);
        if (start == std::string::npos) {
            break;
        }
        // Bytes between two objects belong to the earlier one; bytes ahead of the first object are
        // dropped.
        if (!messages.empty()) {
            messages.back().ending += bytes.substr(at, start - at);
        }
        int depth = 0;
        std::size_t end = start;
        for (; end < bytes.size(); ++end) {
            depth += bytes[end] == '{' ? 1 : bytes[end] == '}' ? -1 : 0;
            if (depth == 0) {
                break;
            }
        }
        if (end >= bytes.size()) {
            break;
        }
        messages.push_back({bytes.substr(start, end + 1 - start), ""});
        at = end + 1;
    }
    // Adds what follows the last object. If a brace is left, an unfinished object ended the loop
    // and the bytes before it were added above, so adding them here would double them.
    if (!messages.empty() && at < bytes.size() && bytes.find('{', at) == std::string::npos) {
        messages.back().ending += bytes.substr(at);
    }
    return messages;
}

std::optional<int> rawSample(const std::string& object) {
    const std::string prefix = "{\"rawEeg\":";
    // The prefix test also ensures the object is not empty, which back() needs. The prefix has 10
    // characters, so {"rawEeg":-12} with its 14 leaves 14 - 10 - 1 = 3 for stoi, giving -12.
    if (object.rfind(prefix, 0) != 0 || object.back() != '}') {
        return std::nullopt;
    }
    return std::stoi(object.substr(prefix.size(), object.size() - prefix.size() - 1));
}

} // namespace relay::e2e
