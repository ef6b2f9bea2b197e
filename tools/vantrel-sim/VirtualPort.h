#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace vantrel::sim {

/// The virtual headset's device: a pseudo-terminal whose slave is named by a link
/// <dir>/tty.<Name>, as a udev rule names a real headset. Plugging makes a fresh
/// pseudo-terminal and link; unplugging removes the link and closes the master, so a reader
/// of the slave sees the device go.
class VirtualPort {
public:
    /// A port for the link `linkPath`, not yet plugged.
    explicit VirtualPort(std::filesystem::path linkPath);
    /// Unplugs.
    ~VirtualPort();
    VirtualPort(const VirtualPort&) = delete;
    VirtualPort& operator=(const VirtualPort&) = delete;

    /// Opens a pseudo-terminal (raw, 57600 baud) and links it; the error says what failed.
    std::error_code plug(std::string& what);
    /// Removes the link (when it is still ours) and closes the master.
    void unplug();
    /// Whether a pseudo-terminal is open.
    bool plugged() const { return static_cast<bool>(master_); }

    /// Writes `bytes` when a reader has the slave open; otherwise, or when the reader does not
    /// keep up, the bytes are dropped. Returns how many went out.
    std::size_t write(std::span<const std::uint8_t> bytes);
    /// Bytes dropped so far because nobody read them.
    std::uint64_t dropped() const { return dropped_; }

    /// The link's path.
    const std::filesystem::path& linkPath() const { return linkPath_; }
    /// The slave's path while plugged.
    const std::string& slavePath() const { return slavePath_; }

private:
    /// Whether some process has the slave open; reads and discards what it sent us.
    bool listenerPresent();
    /// Throws away bytes a departed reader left unread, so the next one starts fresh.
    void discardUnread();
    /// Makes the link point at the slave, replacing only a stale link of ours.
    std::error_code makeLink(std::string& what);

    std::filesystem::path linkPath_; ///< <dir>/tty.<Name>
    std::string slavePath_;          ///< /dev/pts/N while plugged
    vantrel::UniqueFd master_;       ///< pseudo-terminal master, non-blocking
    bool listening_ = false;         ///< a reader had the slave open at the last write
    std::uint64_t dropped_ = 0;      ///< see dropped()
};

} // namespace vantrel::sim
