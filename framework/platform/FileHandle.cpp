#include "platform/FileHandle.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vantrel {

FileHandle FileHandle::openForWriting(const std::filesystem::path& path, Mode mode,
                                      std::error_code& error) {
    const int flags =
        O_WRONLY | O_CLOEXEC | (mode == Mode::CreateTruncate ? (O_CREAT | O_TRUNC) : 0);
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = std::error_code(errno, std::system_category());
        return FileHandle();
    }
    error.clear();
    return FileHandle(fd);
}

std::error_code FileHandle::writeData(std::string_view bytes) const {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const std::error_code error(errno, std::system_category());
            // A piece of a row written before the disk filled would glue the next row to it:
            // the file goes back to where this write began.
            if (const auto written = static_cast<off_t>(bytes.size() - left); written > 0) {
                const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
                if (end >= written && ::ftruncate(fd_.get(), end - written) == 0) {
                    ::lseek(fd_.get(), end - written, SEEK_SET);
                }
            }
            return error;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code FileHandle::seekToEndOfFile() const {
    if (::lseek(fd_.get(), 0, SEEK_END) < 0) {
        return std::error_code(errno, std::system_category());
    }
    return {};
}

std::error_code FileHandle::close() noexcept {
    if (!fd_) {
        return {};
    }
    // Linux releases the descriptor even when close(2) fails, so it is never retried.
    const int rc = ::close(fd_.release());
    if (rc < 0 && errno != EINTR) {
        return std::error_code(errno, std::system_category());
    }
    return {};
}

} // namespace vantrel
