#pragma once

#include <string_view>

namespace vantrel {

/// The platform string class's boolean reading, the one rule for every text read as a
/// boolean (a client's configuration, a property list's string): after leading white space
/// (tab and the Unicode space separators, not line ends), an optional sign and leading zeros,
/// the first character is Y, y, T, t or 1-9. Text that is not UTF-8 has no white space past
/// its first bad byte.
bool stringBoolValue(std::string_view text);

} // namespace vantrel
