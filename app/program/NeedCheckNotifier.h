#pragma once

#include <string>
#include <string_view>

namespace relay {

/// Whether failure notifications need the rate limit on a system with this version text:
/// it contains "10.7." with its trailing point.
bool needCheckNotifier(std::string_view operatingSystemVersion);

/// The operating system's version text: kernel name, release and version.
std::string operatingSystemVersionString();

/// needCheckNotifier on this system's version text, logged as "version :<text>".
bool needCheckNotifier();

} // namespace relay
