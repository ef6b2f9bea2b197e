#pragma once

#include <string>

namespace vantrel {

// Records, CSV rows and log lines carry numbers that other programs parse: they never take
// the locale's decimal comma or digit grouping.

/// Formats a double as "%f" would in the C locale: six decimals, a point, never a comma.
std::string formatFixed6(double value);

/// Formats an integer in decimal, independently of the locale.
std::string formatInt(long long value);

} // namespace vantrel
