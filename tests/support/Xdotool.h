#pragma once

#include <string>
#include <sys/types.h>

namespace vantrel::test {

// The desktop tests find, focus and type into the program's windows on the X server of
// $DISPLAY through xdotool, as a person would with the mouse and keyboard.

/// Whether xdotool is on PATH; a test that needs it skips without.
bool xdotoolAvailable();

/// What `xdotool args` prints (window ids, one a line), "" when it finds nothing or cannot run.
/// `args` goes through the shell: quote what it must not split.
std::string xdotool(const std::string& args);

/// The first visible window of process `pid` whose title matches the pattern `title`, "" when
/// none does.
std::string visibleWindow(pid_t pid, const std::string& title);

} // namespace vantrel::test
