/*
 * Starts a program with posix_spawn, its output going to capture files, and lets a test signal it,
 * wait for its end and search what it printed. The text readers go back to the files on each call,
 * so they work while the child still runs. All control after the start hangs on status_: once
 * waitExit() has reaped the child and set it, signal() and the destructor leave the pid alone,
 * because the system may by then have given that number to another process.
 */
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vantrel::test {
namespace {} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& captureDir,
                           const std::optional<std::string>& stdoutDevice) {
    // The pid keeps test programs that run side by side apart, the counter keeps the children of
    // one program apart: the first two children of process 4100 write child-4100-0.out and
    // child-4100-1.out.
    static std::atomic<int> serial{0};
    std::string stem = "child-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    stdoutPath_ = captureDir / (stem + ".out");
    stderrPath_ = captureDir / (stem + ".err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // With a device no .out file is made for this child. O_NOCTTY keeps a terminal device from
    // becoming the child's controlling terminal.
    if (stdoutDevice) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutDevice->c_str(),
                                         O_WRONLY | O_NOCTTY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals are inherited through exec, so without this reset a caller that
    // blocks or ignores SIGTERM would start children that do not react to it.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    std::vector<std::string> storage;
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    // The pointers refer into the strings of storage, so they are taken only after the last
    // insertion; a later growth could move the strings.
    for (auto& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void ChildProcess::signal(int signo) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signo);
    }
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A death by signal is folded into the exit code as a shell does it: SIGKILL, number
            // 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Checked after waitpid, so even a zero timeout asks once. Running out of time returns an
        // empty value and leaves the child running, to be waited for again.
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool ChildProcess::waitForStderr(const std::string& part, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stderrText().find(part) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ChildProcess::stdoutText() const {
    return vantrel::test::readText(stdoutPath_);
}

std::string ChildProcess::stderrText() const {
    return vantrel::test::readText(stderrPath_);
}

} // namespace vantrel::test
