#pragma once

#include "platform/Log.h"

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vantrel {

/// How a line is laid out on standard error.
enum class LogLayout {
    /// A terminal or a file: local time stamp with milliseconds and the process id.
    Plain,
    /// The journal, which stamps and files each line itself: only the level as "<N>" (the
    /// sd-daemon prefix), so `journalctl -p warning` selects by it.
    Journal,
};

/// The text with every control character (newline, carriage return, escape, ..., and the C1
/// controls of UTF-8) and every byte that is no UTF-8 written as an escape ("\n", "\r", "\t",
/// "\x1b", "\xc2\x9b"), so an outside text (a device name, a client's bytes) can neither forge
/// a second log line nor drive the terminal. Letters of every script stay as they are.
std::string escapeControlCharacters(std::string_view text);

/// One finished line for standard error, line end included; the text is escaped.
std::string formatLogLine(LogLayout layout, LogLevel level, std::string_view line,
                          std::chrono::system_clock::time_point when, pid_t pid);

/// Whether standard error is the journal: JOURNAL_STREAM names its device and inode, as
/// systemd sets it for a service's output (a redirected or inherited stderr no longer
/// matches, so the check follows the descriptor, not the environment alone).
bool standardErrorIsJournal();

} // namespace vantrel
