#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel {

/// Receives each finished log line (without time stamp or line end).
using LogSink = std::function<void(std::string_view line)>;

/// How much a line matters, with syslog's numbers (the journal files lines under them).
enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

/// Writes one line to the log at Info level: standard error with a time stamp, or the
/// installed sink. Never waits for standard error: lines are written by a thread of the log's
/// own, and while standard error takes none (a full pipe, a halted terminal) the lines that
/// do not fit a bounded queue are dropped and their count written later. A sink receives
/// the line on the caller's thread before the call returns.
void log(std::string_view line);

/// Writes one line at `level`. Standard error shows it only at or above the threshold; an
/// installed sink receives every line, whatever its level.
void log(LogLevel level, std::string_view line);

/// A trace line, for whoever asks for the details (`--verbose`).
inline void logDebug(std::string_view line) {
    log(LogLevel::Debug, line);
}

/// Waits until the lines logged so far are written to standard error, at most `timeout`;
/// false when they are not (the reader takes nothing). For the end of the process.
bool flushLog(std::chrono::milliseconds timeout);

/// The least important level standard error shows (Info at start).
void setLogThreshold(LogLevel level);
LogLevel logThreshold();

/// Replaces the sink (an empty function restores standard error); returns the previous one.
LogSink setLogSink(LogSink sink);

} // namespace vantrel
