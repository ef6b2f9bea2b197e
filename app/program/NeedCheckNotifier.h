#pragma once

#include <string>
#include <string_view>

namespace relay {

/// Whether failure notifications need the rate limit on a system with this version text:
/// it contains "10.7." with its trailing point.
bool needCheckNotifier(std::string_view operatingSystemVersion);

/// The operating system's version text: kernel name, release and version.
std::string operatingSystemVersionString();

/// Whether this system needs the rate limit: logs its version text as "version :<text>" and
/// answers YES, since every freedesktop notification server queues and expires notifications.
bool needCheckNotifier();

} // namespace relay
