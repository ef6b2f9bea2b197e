/*
 * Takes an exclusive flock on one file so that a single process holds it at a time. acquire opens
 * the file, asks for the lock without waiting and returns it as held, as refused with the holder's
 * process id if that can be read, or as failed with an error. The descriptor stays in fd_ only
 * when the lock was granted, because closing it gives the lock up.
 */
#include "program/RelayLock.h"

#include "platform/NumberFormat.h"
#include "platform/NumberParse.h"
#include "platform/XdgDirectories.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace relay {

std::filesystem::path RelayLock::defaultPath() {
    return vantrel::configHome() / "vantrel-relay" / "relay.lock";
}

RelayLock RelayLock::acquire(const std::filesystem::path& file) {
    RelayLock lock;
    lock.path_ = file;
    std::error_code ec;
    // A folder that could not be made shows up as the failure of the open below.
    std::filesystem::create_directories(file.parent_path(), ec);
    int fd = -1;
    do {
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        lock.error_ = {errno, std::system_category()};
        return lock;
    }
    lock.fd_.reset(fd);
    int result = -1;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno != EWOULDBLOCK) {
            lock.error_ = {errno, std::system_category()};
            lock.fd_.reset();
            return lock;
        }
        // The holder wrote its process id into the file after taking the lock.
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        std::string pid(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) {
            pid.pop_back();
        }
        if (auto value = vantrel::parseNumber<pid_t>(pid); value && *value > 0) {
            lock.holder_ = *value;
        }
        lock.fd_.reset();
        return lock;
    }
    lock.held_ = true;
    // Only for the message of a refused start; the lock itself is the flock.
    const std::string pid = vantrel::formatInt(::getpid()) + "\n";
    // Emptied first, or a shorter id would leave old digits behind: "99\n" over "12345\n" would
    // read "99\n45\n".
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return lock;
}

} // namespace relay
