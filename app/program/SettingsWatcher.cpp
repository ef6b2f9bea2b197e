#include "program/SettingsWatcher.h"

#include "platform/Log.h"
#include "program/StoppableWait.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <system_error>
#include <unistd.h>

namespace relay {

SettingsWatcher::SettingsWatcher(std::filesystem::path file, vantrel::Executor& queue,
                                 std::function<void()> onChange)
    : file_(std::move(file)), queue_(queue), onChange_(std::move(onChange)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
    inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    stopEvent_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The stores are replaced by a rename, which a watch on the file itself would not see.
    if (!inotify_ || !stopEvent_ ||
        ::inotify_add_watch(inotify_.get(), file_.parent_path().c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        const std::error_code error(errno, std::system_category());
        vantrel::log(vantrel::LogLevel::Warning,
                     "Cannot watch " + file_.parent_path().string() + ": " + error.message() +
                         "; a setting another start stores is taken up at the next start");
        return;
    }
    if (const auto error = thread_.start("the settings watcher", [this] { run(); })) {
        vantrel::log(vantrel::LogLevel::Warning,
                     "Cannot watch " + file_.parent_path().string() + ": " + error.message() +
                         "; a setting another start stores is taken up at the next start");
    }
}

SettingsWatcher::~SettingsWatcher() {
    alive_->store(false);
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stopEvent_.get(), &one, sizeof one);
        thread_.join();
    }
}

void SettingsWatcher::run() {
    const std::string name = file_.filename().string();
    alignas(inotify_event) char buffer[4096];
    while (waitReadableUnlessStopped(inotify_.get(), stopEvent_.get())) {
        bool changed = false;
        for (;;) {
            const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
            if (length <= 0) {
                break;
            }
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // An overflowed queue may have lost the event: look at the file anyway.
                changed = changed || (event->mask & IN_Q_OVERFLOW) != 0 ||
                          (event->len > 0 && name == event->name);
            }
        }
        if (changed) {
            queue_.post([alive = alive_, onChange = onChange_] {
                if (alive->load()) {
                    onChange();
                }
            });
        }
    }
}

} // namespace relay
