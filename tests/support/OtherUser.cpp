/*
 * Builds command lines that start the build's programs under another uid. The first command() call
 * copies the library and resources into a temporary folder and opens it to all users; later calls
 * reuse it and add programs as they are asked for. Switching user goes through setpriv or runuser,
 * then env, which sets the library and resource paths for the copy. The folder is held by the
 * OtherUser object, so keep that object alive while its commands run.
 */
#include "support/OtherUser.h"

#include "relayworld/ChildProcess.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel::test {

namespace fs = std::filesystem;

namespace {

const fs::path kBinDir = VANTREL_BIN_DIR;
const fs::path kResourceDir = VANTREL_RESOURCE_DIR;
constexpr const char* kFramework = "libvantrelframework.so.1";

std::string loginName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A uid without an entry also returns 0, with found left null; the number itself is used then.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

} // namespace

std::string OtherUser::unavailable() {
    if (::geteuid() != 0) {
        return "not running as root, so no program can be started as another user";
    }
    if (relayworld::findOnPath("setpriv").empty() && relayworld::findOnPath("runuser").empty()) {
        return "neither setpriv nor runuser (util-linux) is installed to become another user";
    }
    return "";
}

OtherUser::OtherUser(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {}

OtherUser::Command OtherUser::command(const std::string& name, const std::vector<std::string>& args,
                                      const std::string& as) {
    if (!shared_) {
        shared_ = std::make_unique<relayworld::TempDir>("vantrel-shared-");
        const auto& root = shared_->path();
        fs::create_directories(root / "bin");
        fs::create_directories(root / "lib");
        fs::copy_file(kBinDir / ".." / "lib" / kFramework, root / "lib" / kFramework);
        fs::copy(kResourceDir, root / "resources", fs::copy_options::recursive);
        openToEveryone(root);
    }
    const auto& root = shared_->path();
    const fs::path copy = root / "bin" / (as.empty() ? name : as);
    // Copied once per target name: a later call with the same `as` but another program would get
    // the first copy.
    if (!fs::exists(copy)) {
        // openToEveryone() ran before this copy existed, so it needs a chmod of its own.
        fs::copy_file(kBinDir / name, copy);
        ::chmod(copy.c_str(), 0755);
    }
    Command command;
    if (const auto setpriv = relayworld::findOnPath("setpriv"); !setpriv.empty()) {
        command.program = setpriv;
        // Without --clear-groups the program would keep root's supplementary groups.
        command.args = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                        "--clear-groups"};
    } else {
        command.program = relayworld::findOnPath("runuser");
        command.args = {"-u", loginName(uid_), "--"};
    }
    // The copies find their library and data here, not in the build tree.
    command.args.insert(command.args.end(),
                        {relayworld::findOnPath("env").string(),
                         "LD_LIBRARY_PATH=" + (root / "lib").string(),
                         "VANTREL_RESOURCES=" + (root / "resources").string(), copy.string()});
    // Last, after the program's path, so env passes them on instead of reading them itself.
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

void openToEveryone(const fs::path& folder) {
    ::chmod(folder.c_str(), 0777);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // A link is left alone: what it points to may lie outside the folder.
        const auto status = entry.symlink_status();
        if (fs::is_directory(status)) {
            ::chmod(entry.path().c_str(), 0777);
        } else if (fs::is_regular_file(status)) {
            // Keeps runnable files runnable: 0700 becomes 0755 and 0600 becomes 0644.
            const bool runnable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            ::chmod(entry.path().c_str(), runnable ? 0755 : 0644);
        }
    }
}

} // namespace vantrel::test
