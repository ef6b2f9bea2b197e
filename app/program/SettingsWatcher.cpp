/*
 * Turns inotify notices about a folder into calls of onChange when the watched file's name appears
 * among them. The constructor sets up the watch, the loop hands its descriptor to folderChanged,
 * and the callback runs later on the queue. The shared alive_ flag ties these together: once the
 * destructor clears it, a task still queued does nothing.
 */
#include "program/SettingsWatcher.h"

#include "platform/Log.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <sys/inotify.h>
#include <system_error>

namespace relay {

SettingsWatcher::SettingsWatcher(std::filesystem::path file, vantrel::Executor& queue,
                                 std::function<void()> onChange, vantrel::EventLoop& loop)
    : file_(std::move(file)), queue_(queue), onChange_(std::move(onChange)),
      alive_(std::make_shared<std::atomic<bool>>(true)), watch_(loop) {
    vantrel::UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    std::error_code error;
    // The stores are replaced by a rename, which a watch on the file itself would not see.
    if (!inotify || ::inotify_add_watch(inotify.get(), file_.parent_path().c_str(),
                                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        // If inotify_init1 failed, the short circuit skipped the second call, so errno belongs to
        // whichever call failed.
        error.assign(errno, std::system_category());
    } else {
        error = watch_.start(std::move(inotify), [this](int fd) { folderChanged(fd); });
    }
    if (error) {
        vantrel::log(vantrel::LogLevel::Warning,
                     "Cannot watch " + file_.parent_path().string() + ": " + error.message() +
                         "; a setting another start stores is taken up at the next start");
        return;
    }
    watching_ = true;
}

SettingsWatcher::~SettingsWatcher() {
    alive_->store(false);
    watch_.stop();
}

void SettingsWatcher::folderChanged(int inotify) const {
    const std::string name = file_.filename().string();
    bool changed = false;
    for (const auto& event : vantrel::readInotifyEvents(inotify)) {
        // An overflowed queue may have lost the event: look at the file anyway.
        changed = changed || (event.mask & IN_Q_OVERFLOW) != 0 || event.name == name;
    }
    if (changed) {
        // Posted once per batch: three notices naming the file in one read give one call. The task
        // holds its own copies of flag and callback, since this object may be gone when it runs.
        queue_.post([alive = alive_, onChange = onChange_] {
            if (alive->load()) {
                onChange();
            }
        });
    }
}

} // namespace relay
