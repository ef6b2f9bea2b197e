#include "platform/XdgDirectories.h"

#include <cstdlib>

namespace vantrel {

std::filesystem::path configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The XDG base directory rules ignore a relative value.
    if (xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && home[0] != '\0' ? home : "/") / ".config";
}

} // namespace vantrel
