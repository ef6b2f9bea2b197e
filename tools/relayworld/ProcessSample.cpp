/*
 * Gathers one process's figures from three places under /proc: labelled lines of status, the
 * entries of fd and the tick counts in stat. They are read one after another, so they belong to
 * slightly different moments.
 */
#include "relayworld/ProcessSample.h"
#include "relayworld/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace vantrel::relayworld {

ProcessSample sampleProcess(pid_t pid) {
    ProcessSample sample;
    sample.at = std::chrono::steady_clock::now();
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            sample.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
        } else if (line.rfind("VmHWM:", 0) == 0) {
            sample.peakRssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
        } else if (line.rfind("Threads:", 0) == 0) {
            sample.threads = std::strtol(line.c_str() + 8, nullptr, 10);
        }
    }
    std::error_code error;
    // The error-code forms end the count instead of throwing when the process exits or its folder
    // may not be read.
    for (auto it = std::filesystem::directory_iterator(proc / "fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++sample.descriptors;
    }
    // Fields 14 and 15 of stat, counted after the command name's closing parenthesis.
    const std::string stat = readText(proc / "stat");
    // The last parenthesis is the one to find, since a command name may itself hold spaces and
    // parentheses.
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
        // With 150 user and 50 system ticks at 100 ticks a second this gives 2.0.
        sample.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return sample;
}

} // namespace vantrel::relayworld
