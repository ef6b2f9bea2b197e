/*
 * Starts the relay and the virtual headset as child processes in a throwaway folder and watches
 * them from outside. World makes the folder and an environment pointing into it, starts each
 * program as a Child and waits for its ready line in the log before going on. Child owns one
 * process: its error output goes to a file that the log methods reread on each call, and its exit
 * status is kept once the process is reaped, after which its pid is no longer signalled.
 * sampleProcess() takes memory, threads, descriptors and processor time from /proc.
 */
#include "Rig.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vantrel::soak {

using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty string, so a missing log reads as one with no lines
// yet. Reading to the end also suits /proc files, whose reported size is 0.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program found on PATH (or the name itself when it holds a slash or is not found).
std::filesystem::path onPath(const std::string& name) {
    // The search is done here because posix_spawn(), unlike posix_spawnp(), takes its program as a
    // plain path.
    const char* path = std::getenv("PATH");
    if (name.find('/') != std::string::npos || path == nullptr) {
        return name;
    }
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return name;
}

} // namespace

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::vector<std::string>& environment, const std::filesystem::path& logFile)
    : logFile_(logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A blocked mask and ignored signals survive exec. Clearing both lets the child take SIGTERM
    // and the others as if started from a fresh shell, whatever this process has set for itself.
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

    // posix_spawn wants writable, null-terminated arrays of pointers. The strings are all in place
    // before the first pointer is taken, since a growing vector would move them, and they live
    // until the call returns.
    std::vector<std::string> argStorage{program.string()};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<std::string> envStorage = environment;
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
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program.string());
    }
}

// The last resort for a child that is still alive: SIGKILL cannot be caught, so the wait that
// reaps it ends soon.
Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void Child::signal(int signo) {
    // Until it is reaped, an ended child keeps its pid. Once `status_` is set the number may
    // belong to another process, so nothing is sent.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signo);
    }
}

bool Child::running() {
    if (status_) {
        return false;
    }
    int status = 0;
    // WNOHANG returns 0 while the child lives. Reaping works only once, hence the stored status:
    // the exit code, or 128 plus the signal, so a child ended by SIGKILL (9) gives 137.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// Empty when the child outlives the timeout; it is not killed here but by the destructor.
std::optional<int> Child::stop(std::chrono::milliseconds timeout) {
    signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

std::string Child::log() const {
    return readAll(logFile_);
}

std::size_t Child::logCount(const std::string& part) const {
    const std::string text = log();
    std::size_t count = 0;
    // Steps on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

bool Child::waitForLog(const std::string& part, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (log().find(part) != std::string::npos) {
            return true;
        }
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            // Reads once more, as the text may have been written between the check above and the
            // child's end or the deadline.
            return log().find(part) != std::string::npos;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// The values are read one after another, not as one snapshot. When the process has gone, the reads
// find nothing and the fields keep their initial values.
ProcessSample sampleProcess(pid_t pid) {
    ProcessSample sample;
    sample.at = std::chrono::steady_clock::now();
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            sample.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
        } else if (line.rfind("Threads:", 0) == 0) {
            sample.threads = std::strtol(line.c_str() + 8, nullptr, 10);
        }
    }
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(proc / "fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++sample.descriptors;
    }
    // Fields 14 and 15 of stat, counted after the command name's closing parenthesis.
    const std::string stat = readAll(proc / "stat");
    // Searched from the end because the command name may itself hold spaces and parentheses.
    // Skipping ") " makes the first word field 3.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int index = 3; fields >> field && index <= 15; ++index) {
            if (index == 14 || index == 15) {
                ticks += std::strtod(field.c_str(), nullptr);
            }
        }
        // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 at 100 ticks a
        // second make 3.0 s.
        sample.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return sample;
}

World::World(std::filesystem::path binDir) : binDir_(std::move(binDir)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-soak-XXXXXX").string();
    // mkdtemp() replaces the X's in the string itself, so `pattern` holds the real path only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    root_ = pattern;
    for (const char* dir : {"home", "config", "documents", "devices", "run", "bin"}) {
        std::filesystem::create_directories(root_ / dir);
    }
    // The XDG rules want the runtime folder open to its owner alone; create_directories() leaves
    // the mode to the umask.
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    // Dropped rather than just added again below, as getenv() would commonly find the inherited
    // entry first. LC_ALL gets no new value because it would override LANG.
    static const std::vector<std::string> replaced = {
        "HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR", "XDG_RUNTIME_DIR", "LC_ALL", "LANG"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (std::find(replaced.begin(), replaced.end(), text.substr(0, text.find('='))) ==
            replaced.end()) {
            env_.push_back(text);
        }
    }
    env_.push_back("HOME=" + (root_ / "home").string());
    env_.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env_.push_back("XDG_DOCUMENTS_DIR=" + (root_ / "documents").string());
    env_.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    env_.push_back("LANG=C.UTF-8");
}

World::~World() {
    // Ended as a user ends them, so a relay run under a memory tool writes its report.
    if (relay_) {
        relay_->stop(10s);
    }
    if (sim_) {
        sim_->stop(2s);
    }
    // Kills and reaps whatever outlasted its timeout, so that neither child still writes into the
    // folder when it is removed.
    sim_.reset();
    relay_.reset();
    if (keep_) {
        std::cerr << "vantrel-soak: logs kept in " << root_.string() << "\n";
        return;
    }
    std::error_code error;
    std::filesystem::remove_all(root_, error);
}

Child& World::startRelay(std::vector<std::string> args) {
    // A name of its own (at most 15 bytes, the kernel's process name) for the single-instance
    // rule, which looks for processes of the same name.
    std::random_device device;
    std::string name = "vsoak-";
    for (int i = 0; i < 8; ++i) {
        name += "0123456789abcdef"[device() % 16];
    }
    // The kernel names a process after the last part of the path it was started by, here the link
    // and not its target. The name is 6 + 8 = 14 bytes long.
    const auto link = root_ / "bin" / name;
    std::filesystem::create_symlink(binDir_ / "vantrel-relay", link);
    args.insert(args.begin(), {"--port", "0", "--device-dir", devices().string()});
    if (wrapper_.empty()) {
        relay_ = std::make_unique<Child>(link, args, env_, root_ / "relay.log");
    } else {
        // The wrapper's first word is the program; its other words come next, then the relay's
        // link and arguments.
        std::vector<std::string> wrapped(wrapper_.begin() + 1, wrapper_.end());
        wrapped.push_back(link.string());
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        relay_ =
            std::make_unique<Child>(onPath(wrapper_.front()), wrapped, env_, root_ / "relay.log");
    }
    const std::string marker = "Listening on port ";
    if (!relay_->waitForLog(marker, 10s)) {
        throw std::runtime_error("the relay did not listen:\n" + relay_->log());
    }
    const std::string text = relay_->log();
    // With port 0 the system picks a free port, so the real one is known only from the log:
    // "Listening on port 40123" gives 40123.
    port_ = static_cast<std::uint16_t>(
        std::strtol(text.c_str() + text.find(marker) + marker.size(), nullptr, 10));
    return *relay_;
}

Child& World::startSim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--device-dir", devices().string()});
    sim_ = std::make_unique<Child>(binDir_ / "vantrel-sim", args, env_, root_ / "sim.log");
    if (!sim_->waitForLog("vantrel-sim: ready", 10s)) {
        throw std::runtime_error("the virtual headset did not start:\n" + sim_->log());
    }
    // Slightly later than the headset's own start, which it takes before plugging in; the log is
    // also polled only every 10 ms.
    simStart_ = std::chrono::steady_clock::now();
    return *sim_;
}

} // namespace vantrel::soak
