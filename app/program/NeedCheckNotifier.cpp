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
    vantrel::logDebug("version :" + operatingSystemVersionString());
    // The version test names a system whose notification service queued notifications and
    // reported each expiry; freedesktop servers do the same, so Linux takes the limit too.
    // Without it a headset that keeps failing would post a warning at every retry.
    return true;
}

} // namespace relay
