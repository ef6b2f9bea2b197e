#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantrel {

/// Receives each finished log line (without time stamp or line end).
using LogSink = std::function<void(std::string_view line)>;

/// How much a line matters, with syslog's numbers (the journal files lines under them).
enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

/// Writes one line to the log at Info level: standard error with a time stamp, or the
/// installed sink.
void log(std::string_view line);

/// Writes one line at `level`. Standard error shows it only at or above the threshold; an
/// installed sink receives every line, whatever its level.
void log(LogLevel level, std::string_view line);

/// A trace line, for whoever asks for the details (`--verbose`).
inline void logDebug(std::string_view line) {
    log(LogLevel::Debug, line);
}

/// The least important level standard error shows (Info at start).
void setLogThreshold(LogLevel level);
LogLevel logThreshold();

/// Replaces the sink (an empty function restores standard error); returns the previous one.
LogSink setLogSink(LogSink sink);

} // namespace vantrel
