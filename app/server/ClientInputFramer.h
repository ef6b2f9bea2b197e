#pragma once

#include "server/FifoQueue.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

/// Cuts what one client sends into the texts the handshake examines. While the client is
/// unconfigured each arrival is one block, and a block that ends inside an object (a "{" with
/// no "}" after it) keeps that unfinished tail for the front of the next arrival, so a
/// configuration split over segments or sent after another message still reads whole. Once
/// configured, texts are CR LF-terminated lines. Pure: no I/O, no threads.
class ClientInputFramer {
public:
    /// `maxLineLength`: longest line without CR LF; `maxCarriedBlock`: longest tail kept.
    ClientInputFramer(std::size_t maxLineLength, std::size_t maxCarriedBlock);

    /// Appends one arrival of bytes.
    void push(std::string_view arrival);
    /// The next text to examine in the given mode, or nothing until more bytes arrive (or the
    /// line bound was passed: see lineTooLong).
    std::optional<std::string> next(bool configured);
    /// A configured client's unfinished line passed the line bound; the connection must close.
    bool lineTooLong() const { return lineTooLong_; }
    /// Bytes held and not yet handed out.
    std::size_t pendingBytes() const { return pendingBytes_; }

private:
    /// The next block in unconfigured mode.
    std::optional<std::string> nextBlock();
    /// The next line in configured mode.
    std::optional<std::string> nextLine();

    std::size_t maxLineLength_;       ///< line bound
    std::size_t maxCarriedBlock_;     ///< carry bound
    FifoQueue<std::string> arrivals_; ///< arrivals not yet looked at
    std::string carry_;               ///< unfinished object held for the next block
    std::string line_;                ///< unfinished line (configured mode)
    std::size_t pendingBytes_ = 0;    ///< total of the three above
    bool lineTooLong_ = false;        ///< set once the line bound is passed
};

} // namespace relay
