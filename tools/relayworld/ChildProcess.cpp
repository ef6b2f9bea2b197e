/*
 * Starts a program with posix_spawn, sends its output to files and follows it until it is reaped.
 * The constructor sets up descriptors, signals, words and environment, then spawns. Afterwards
 * pid_ and status_ carry the state: waitExit fills status_ when it reaps the child, and signal,
 * running, stop and the destructor rely on it. The text queries read the capture files afresh on
 * each call, so they work while the child runs and after it ended.
 */
#include "relayworld/ChildProcess.h"
#include "relayworld/TempDir.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vantrel::relayworld {

namespace {

// argv or envp for posix_spawn: pointers into `words`, ended by a null pointer.
std::vector<char*> pointersTo(std::vector<std::string>& words) {
    // The pointers lead into the strings themselves, so `words` must outlive the result and must
    // not be changed after this call.
    std::vector<char*> pointers;
    for (auto& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& captureDir, Options options)
    : onEnd_(std::move(options.onEnd)), endSignal_(options.endSignal), endWait_(options.endWait) {
    // Process id and serial together keep capture names apart, both between test processes sharing
    // a directory and between children of one process. The counter is atomic because different
    // threads may start children.
    static std::atomic<int> serial{0};
    const std::string stem = program.filename().string() + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(serial++);
    stdoutPath_ = captureDir / (stem + ".out");
    stderrPath_ = captureDir / (stem + ".err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.stdoutDevice) {
        // O_NOCTTY keeps a terminal opened here from becoming the child's controlling terminal.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutDevice->c_str(),
                                         O_WRONLY | O_NOCTTY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with no signal blocked and the signals it is driven by at their
    // defaults, whatever the starting thread had.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, unlike a handled one, so these are set back to
    // default explicitly.
    for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, signo);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child the leader of a new group whose id is its own pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    auto argv = pointersTo(words);
    // Both are declared outside the branch because envp points into environment, and the two must
    // live until posix_spawn returns.
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (options.environment) {
        environment = *options.environment;
        envp = pointersTo(environment);
    }
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(),
                                 options.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // The throw leaves an object that was never completed, so the destructor does not run and
        // onEnd_ is not called.
        pid_ = -1;
        throw std::runtime_error("cannot start " + program.string());
    }
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& captureDir)
    : ChildProcess(program, args, captureDir, Options{}) {}

ChildProcess::~ChildProcess() {
    // The polite ending comes first. If waitExit reaps the child in time, status_ is set and the
    // kill below is skipped; otherwise SIGKILL, which cannot be caught or ignored, lets the
    // blocking waitpid finish. onEnd_ runs last, when the child can write no more, and must not
    // throw out of a destructor.
    if (pid_ > 0 && !status_ && endSignal_ != 0) {
        signal(endSignal_);
        waitExit(endWait_);
    }
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (onEnd_) {
        onEnd_(*this);
    }
}

void ChildProcess::signal(int signo) {
    // Once the child is reaped the system may give its pid to another process, so nothing is sent
    // after status_ is set.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signo);
    }
}

// Polls every 5 ms without blocking. The child can be reaped only once, so its status is kept and
// later calls return it at once. An exit with 3 gives 3, and a death by SIGTERM (15) gives 143.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Checked after waitpid, so a timeout of zero still looks once; running depends on that.
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

bool ChildProcess::running() {
    // This may reap the child and set status_, which is why running is not const.
    return !waitExit(std::chrono::milliseconds(0));
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds timeout) {
    signal(SIGTERM);
    // At timeout the child is left running, and a later call or the destructor can still end it.
    return waitExit(timeout);
}

std::string ChildProcess::stdoutText() const {
    return readText(stdoutPath_);
}

std::string ChildProcess::stderrText() const {
    return readText(stderrPath_);
}

bool ChildProcess::waitForStderr(const std::string& part, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stderrText().find(part) != std::string::npos) {
            return true;
        }
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            // The child may have written `part` between the read above and its end, so the file is
            // read once more before giving up.
            return stderrText().find(part) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t ChildProcess::stderrCount(const std::string& part) const {
    return countOf(stderrText(), part);
}

std::optional<std::string> ChildProcess::sanitizerReport() const {
    const std::string text = stderrText();
    // The order of this list decides, not the position in the text: a ThreadSanitizer warning is
    // returned even when a runtime error stands before it. At most 4000 bytes are returned.
    for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                               "ERROR: LeakSanitizer", "runtime error: "}) {
        if (auto at = text.find(report); at != std::string::npos) {
            return text.substr(at, 4000);
        }
    }
    return std::nullopt;
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search moves on by one byte, so overlapping matches count: "aa" occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::filesystem::path findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH is searched as an empty one and finds nothing. Directories are tried in PATH
    // order and the first match wins.
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

} // namespace vantrel::relayworld
