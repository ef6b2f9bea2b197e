#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantrel {

/// Receives each finished log line (without time stamp or line end).
using LogSink = std::function<void(std::string_view line)>;

/// Writes one line to the log: standard error with a time stamp, or the installed sink.
void log(std::string_view line);

/// Replaces the sink (an empty function restores standard error); returns the previous one.
LogSink setLogSink(LogSink sink);

/// Formats a double as "%f" would in the C locale: six decimals, a point, never a comma.
std::string formatFixed6(double value);

/// Formats an integer in decimal, independently of the locale.
std::string formatInt(long long value);

} // namespace vantrel
