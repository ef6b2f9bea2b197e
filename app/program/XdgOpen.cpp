/*
 * Starts one child process per address and keeps its pid until a later call collects it; success
 * means the opener started, not that a page opened.
 */
#include "program/XdgOpen.h"

#include "platform/Log.h"

#include <algorithm>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace relay {

XdgOpen::~XdgOpen() {
    reap();
}

void XdgOpen::reap() {
    // WNOHANG returns 0 for a child still running, which stays listed; a collected child or an
    // error is dropped.
    std::erase_if(children_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

bool XdgOpen::openUrl(const std::string& url) {
    reap();
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        vantrel::log(vantrel::LogLevel::Warning,
                     "Could not start xdg-open: " + std::string(std::strerror(error)));
        return false;
    }
    children_.push_back(pid);
    return true;
}

void XdgOpen::openUrl(const std::string& url, Opened opened) {
    opened(openUrl(url));
}

} // namespace relay
