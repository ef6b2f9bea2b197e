#pragma once

#include <cerrno>
#include <poll.h>

namespace relay {

/// The wait of a watcher thread that its owner ends through an eventfd: true once `fd` is
/// readable, false once `stopEvent` is (or the wait itself fails), which ends the thread.
inline bool waitReadableUnlessStopped(int fd, int stopEvent) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        return fds[1].revents == 0;
    }
}

} // namespace relay
