#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel::relayclient {

/// Cuts the relay's byte stream into record texts. Records are JSON objects that hold no line
/// end; most arrive with CR LF, but the relay also sends one ending in a lone CR and one with no
/// line end at all, so an object ends at its closing brace and a line end ends anything pending.
class RecordFramer {
public:
    /// Receives each complete piece: `isObject` when it is a balanced top-level object (still to
    /// be parsed), false for text outside any object or an object cut off by a line end.
    using Sink = std::function<void(std::string_view piece, bool isObject)>;

    /// Longest piece kept; a longer one is reported as bad text and the rest of it skipped.
    static constexpr std::size_t kMaxPiece = 64 * 1024;

    /// Creates a framer that reports to `sink`.
    explicit RecordFramer(Sink sink);

    /// Feeds the next bytes received; pieces are reported in order as they complete.
    void feed(std::string_view bytes);

    /// Forgets a partial piece (a new connection starts clean).
    void reset();

private:
    /// Reports the pending piece, if any, and starts afresh.
    void finish(bool isObject);

    Sink sink_;             ///< where pieces go
    std::string pending_;   ///< bytes of the piece being collected
    int depth_ = 0;         ///< brace depth inside the current object
    bool inString_ = false; ///< inside a JSON string of the current object
    bool escaped_ = false;  ///< the previous byte in the string was a backslash
    bool overlong_ = false; ///< the piece passed kMaxPiece; skip until it ends
};

} // namespace vantrel::relayclient
