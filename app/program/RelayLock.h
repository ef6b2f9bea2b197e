#pragma once

#include "platform/UniqueFd.h"

#include <filesystem>
#include <optional>
#include <sys/types.h>
#include <system_error>

namespace relay {

/// "This application is already running", the Linux way: an flock on relay.lock in the
/// settings folder, held for the life of the process. Its scope is one settings folder, so a
/// relay with settings of its own (the demo, a test) runs beside the user's, and two relays on
/// the same settings never do. The kernel lets go of it when the process ends, however it
/// ends; nothing is left to clean up. Taken on the main thread before anything is written.
class RelayLock {
public:
    /// The file in the user's settings folder: $XDG_CONFIG_HOME/vantrel-relay/relay.lock.
    static std::filesystem::path defaultPath();

    /// Tries to take the lock on `file` (its folder is made when missing), without waiting.
    static RelayLock acquire(const std::filesystem::path& file = defaultPath());

    /// Whether this process holds the lock.
    bool held() const { return held_; }
    /// Whether another process holds it (false when the file could not be opened at all).
    bool heldElsewhere() const { return !held_ && !error_; }
    /// The process that holds it, as it wrote itself into the file (nothing when unknown).
    std::optional<pid_t> holder() const { return holder_; }
    /// Why the file could not be opened or locked (empty when it could).
    std::error_code error() const { return error_; }
    /// The lock file.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;  ///< the lock file
    vantrel::UniqueFd fd_;        ///< open on it while held
    bool held_ = false;           ///< the flock was granted
    std::optional<pid_t> holder_; ///< the other process, when refused
    std::error_code error_;       ///< the file could not be opened or locked
};

} // namespace relay
