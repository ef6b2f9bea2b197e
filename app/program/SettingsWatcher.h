#pragma once

#include "platform/DescriptorWatch.h"
#include "platform/EventLoop.h"
#include "platform/Executor.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace relay {

/// Tells when one file of a folder was written anew (replaced by a rename, as the stores are
/// written, or closed after a write), so a running relay takes up a setting that another start
/// stored. The event loop waits on the folder's inotify descriptor; `onChange` runs on `queue`
/// (the main queue, which may be Qt's loop). A folder that cannot be watched is said once in
/// the log, and nothing is told.
class SettingsWatcher {
public:
    /// Watches `file` (its folder must exist) on `loop` until destroyed.
    SettingsWatcher(std::filesystem::path file, vantrel::Executor& queue,
                    std::function<void()> onChange, vantrel::EventLoop& loop = vantrel::coreLoop());
    /// Stops watching; `onChange` is not called after this returns. Not on the loop's thread
    /// while the loop waits for it.
    ~SettingsWatcher();

    SettingsWatcher(const SettingsWatcher&) = delete;
    SettingsWatcher& operator=(const SettingsWatcher&) = delete;

    /// Whether the folder is watched.
    bool watching() const { return watching_; }

private:
    /// On the loop: reads the folder's notices and posts onChange when one names the file.
    void folderChanged(int inotify) const;

    std::filesystem::path file_;               ///< the file watched for
    vantrel::Executor& queue_;                 ///< where onChange runs
    std::function<void()> onChange_;           ///< what a change runs
    std::shared_ptr<std::atomic<bool>> alive_; ///< false once destruction began
    bool watching_ = false;                    ///< the folder's watch was set up
    vantrel::DescriptorWatch watch_;           ///< the loop's wait on the inotify descriptor
};

} // namespace relay
