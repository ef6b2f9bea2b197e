#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace relay {

/// The product name, the first name the single-instance rule looks for.
inline constexpr const char* kProductName = "Vantrel Relay";

/// One process of the user, as /proc shows it.
struct RunningProcess {
    pid_t pid = 0;    ///< its process id
    std::string name; ///< its `comm` (at most 15 bytes, as the kernel keeps it)
};

/// The processes of `uid` found under `procDir`, in directory order. Processes that end while
/// they are listed are skipped.
std::vector<RunningProcess> runningProcesses(const std::filesystem::path& procDir = "/proc",
                                             uid_t uid = ::getuid());

/// This process's own name (its `comm`), the platform's process name.
std::string processName();

/// The single-instance count: for each name in order, adds one per running process whose
/// name equals it exactly; stops once the count is above 1. The count includes this process
/// (once for every name it bears), so above 1 means another instance runs.
int checkProcessCount(const std::vector<std::string>& processNameArray,
                      const std::vector<RunningProcess>& running);

/// How many processes of this user other than this one bear `name`.
int countOtherInstances(const std::string& name, const std::filesystem::path& procDir = "/proc");

} // namespace relay
