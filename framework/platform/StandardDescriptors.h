#pragma once

namespace vantrel {

/// Opens /dev/null on each of standard input, output and error that is closed, so that the
/// next file the program opens cannot become descriptor 0, 1 or 2 and take what was meant for
/// the terminal (a program started with `2>&-` would write its log into whatever it opened
/// first). Must be the first thing main() does, before anything else opens a descriptor; a
/// descriptor that cannot be opened is left as it is.
void openClosedStandardDescriptors() noexcept;

} // namespace vantrel
