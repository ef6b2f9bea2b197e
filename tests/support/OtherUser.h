#pragma once

#include "relayworld/TempDir.h"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantrel::test {

/// The unprivileged user a test running as root becomes.
constexpr uid_t kNobody = 65534;

/// Runs the build's programs as another user, for a test running as root: through setpriv,
/// else runuser. The programs, the framework library and the resources are copied (by the
/// first command) into a folder every user may enter, since the build tree may be out of that
/// user's reach (a checkout in root's home). One thread uses it.
class OtherUser {
public:
    /// Why programs cannot run as another user here ("" when they can): not root, or neither
    /// setpriv nor runuser.
    static std::string unavailable();

    /// A program and its arguments.
    struct Command {
        std::filesystem::path program; ///< to start
        std::vector<std::string> args; ///< its arguments
    };

    /// As user `uid` with group `gid`.
    explicit OtherUser(uid_t uid = kNobody, gid_t gid = kNobody);

    /// The command that runs the build's program `name` as this user with `args`, copied
    /// under the name `as` when given (the relay of a world runs under the world's name).
    Command command(const std::string& name, const std::vector<std::string>& args,
                    const std::string& as = "");

    /// This user.
    uid_t uid() const { return uid_; }

private:
    uid_t uid_;                                   ///< the user
    gid_t gid_;                                   ///< its group
    std::unique_ptr<relayworld::TempDir> shared_; ///< copies every user may read and run (made
                                                  ///< by the first command)
};

/// Opens `folder` and every folder below it to every user (a world whose relay runs as
/// another user, which must write its settings and read the device directory).
void openToEveryone(const std::filesystem::path& folder);

} // namespace vantrel::test
