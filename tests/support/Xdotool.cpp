/*
 * Runs xdotool through a shell pipe and returns its standard output, dropping its error text; the
 * window search asks it for ids and keeps the first.
 */
#include "support/Xdotool.h"

#include "relayworld/ChildProcess.h"

#include <cstdio>
#include <memory>

namespace vantrel::test {

bool xdotoolAvailable() {
    return !relayworld::findOnPath("xdotool").empty();
}

std::string xdotool(const std::string& args) {
    std::string output;
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen(("xdotool " + args + " 2>/dev/null").c_str(), "r"), ::pclose);
    if (pipe) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
            output += buffer;
        }
    }
    return output;
}

std::string visibleWindow(pid_t pid, const std::string& title) {
    // --all asks for windows that match both the process and the title, not either one.
    const std::string ids = xdotool("search --all --onlyvisible --pid " + std::to_string(pid) +
                                    " --name '" + title + "'");
    return ids.substr(0, ids.find('\n'));
}

} // namespace vantrel::test
