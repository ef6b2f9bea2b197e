/*
 * Lists a user's processes from a /proc style directory and counts those bearing given names. Both
 * counts compare names exactly; checkProcessCount works on a list passed in and includes the
 * calling process if it is listed, while countOtherInstances takes its own list and leaves the
 * caller out.
 */
#include "program/ProcessList.h"

#include "platform/NumberParse.h"

#include <fstream>
#include <sys/stat.h>

namespace relay {
namespace {

std::string readComm(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace

std::vector<RunningProcess> runningProcesses(const std::filesystem::path& procDir, uid_t uid) {
    std::vector<RunningProcess> result;
    std::error_code ec;
    std::filesystem::directory_iterator it(procDir, ec);
    // A directory that cannot be opened gives an empty list, so counts based on it come out as 0.
    if (ec) {
        return result;
    }
    for (const auto& entry : it) {
        const std::string pidText = entry.path().filename().string();
        // Every other entry of /proc (self, net, sys, ...) is no number.
        const auto pid = vantrel::parseNumber<pid_t>(pidText);
        if (!pid || *pid <= 0) {
            continue;
        }
        struct stat st {};
        // The directory's owner is the process's effective user.
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) {
            continue;
        }
        std::ifstream in(entry.path() / "comm");
        // The process may have ended since its directory was listed, in which case it is skipped.
        if (!in) {
            continue;
        }
        std::string name;
        std::getline(in, name);
        result.push_back({*pid, std::move(name)});
    }
    return result;
}

std::string processName() {
    return readComm("/proc/self/comm");
}

int checkProcessCount(const std::vector<std::string>& processNameArray,
                      const std::vector<RunningProcess>& running) {
    int count = 0;
    for (const auto& name : processNameArray) {
        for (const auto& process : running) {
            if (process.name == name) {
                ++count;
            }
        }
        // Checked after a whole name is done, so the result can exceed 2: three processes with the
        // first name give 3. One process for each of two names gives 1, then 2.
        if (count > 1) {
            break;
        }
    }
    return count;
}

int countOtherInstances(const std::string& name, const std::filesystem::path& procDir) {
    const pid_t self = ::getpid();
    int count = 0;
    for (const auto& process : runningProcesses(procDir)) {
        // The caller is excluded by process id, since its name may be the very one looked for.
        if (process.pid != self && process.name == name) {
            ++count;
        }
    }
    return count;
}

} // namespace relay
