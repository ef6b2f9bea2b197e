#pragma once

#include <string_view>

namespace relay {

/// Outcome of examining one client text.
struct InputStreamCheck {
    bool isConfiguration = false; ///< the text was a configuration message
    bool rawEnabled = false;      ///< `enableRawOutput`, read as a boolean (configuration only)
    bool isFormatJson = false;    ///< `format` is the string "Json" (configuration only)
    /// `lineDelimited` is JSON true: every record goes out as one compact line ending in LF
    /// (configuration only; any other value leaves the relay's usual framing).
    bool lineDelimited = false;
    /// The configuration's object was read; false for a configuration whose object could not
    /// be cut out or parsed, which then counts with every value off.
    bool objectRead = false;
};

/// The configuration handshake on one text: both key names anywhere, the object cut from the
/// first "{" through the first "}", parsed without throwing. Logs "rawEnabled:..." and
/// "is Format Json:..." when the text is a configuration; logs nothing otherwise. A text naming
/// both keys without a "{" before its first "}" counts as a configuration with an unreadable
/// object.
InputStreamCheck checkInputStream(std::string_view text);

} // namespace relay
