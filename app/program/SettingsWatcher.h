#pragma once

#include "platform/Executor.h"
#include "platform/Thread.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace relay {

/// Tells when one file of a folder was written anew (replaced by a rename, as the stores are
/// written, or closed after a write), so a running relay takes up a setting that another start
/// stored. Watches with inotify on a thread of its own, because the main queue may be Qt's
/// loop, which cannot wait on a descriptor of the relay's; `onChange` runs on `queue`. A folder
/// that cannot be watched (or a thread the system will not give) is said once in the log, and
/// nothing is told.
class SettingsWatcher {
public:
    /// Watches `file` (its folder must exist) until destroyed.
    SettingsWatcher(std::filesystem::path file, vantrel::Executor& queue,
                    std::function<void()> onChange);
    /// Stops the thread; `onChange` is not called after this returns.
    ~SettingsWatcher();

    SettingsWatcher(const SettingsWatcher&) = delete;
    SettingsWatcher& operator=(const SettingsWatcher&) = delete;

    /// Whether the folder is watched.
    bool watching() const { return thread_.joinable(); }

private:
    void run();

    std::filesystem::path file_;               ///< the file watched for
    vantrel::Executor& queue_;                 ///< where onChange runs
    std::function<void()> onChange_;           ///< what a change runs
    std::shared_ptr<std::atomic<bool>> alive_; ///< false once destruction began
    vantrel::UniqueFd inotify_;                ///< the inotify descriptor
    vantrel::UniqueFd stopEvent_;              ///< an eventfd that ends the thread
    vantrel::Thread thread_;                   ///< runs run()
};

} // namespace relay
