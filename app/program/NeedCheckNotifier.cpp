#include "program/NeedCheckNotifier.h"

#include "platform/Log.h"

#include <sys/utsname.h>

namespace relay {

bool needCheckNotifier(std::string_view operatingSystemVersion) {
    return operatingSystemVersion.find("10.7.") != std::string_view::npos;
}

std::string operatingSystemVersionString() {
    struct utsname name {};
    if (::uname(&name) != 0) {
        return {};
    }
    return std::string(name.sysname) + " " + name.release + " " + name.version;
}

bool needCheckNotifier() {
    const std::string version = operatingSystemVersionString();
    vantrel::logDebug("version :" + version);
    return needCheckNotifier(version);
}

} // namespace relay
