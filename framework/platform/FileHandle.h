#pragma once

#include "platform/UniqueFd.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vantrel {

/// An owned file descriptor opened for writing, such as the recording file. Each
/// `writeData` goes straight to write(2): there is no user-space buffer, so every row
/// reaches the file as it is formed and a reader of the file never sees half a row
/// left behind in memory.
class FileHandle {
public:
    /// How `openForWriting` treats an existing file.
    enum class Mode {
        CreateTruncate, ///< create the file, or empty an existing one
        Existing,       ///< open an existing file as it is (fails when it is missing)
    };

    /// A handle with no file: writes fail with EBADF.
    FileHandle() = default;
    /// Takes ownership of `fd` (closed by the destructor); -1 means no file.
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    /// Moves the descriptor; the source is left with no file. Destruction closes the file.
    FileHandle(FileHandle&& other) noexcept = default;
    /// Closes the current file and takes `other`'s descriptor.
    FileHandle& operator=(FileHandle&& other) noexcept = default;

    /// Opens `path` for writing (close-on-exec); on failure returns a handle with no file
    /// and sets `error` to the errno of open(2).
    static FileHandle openForWriting(const std::filesystem::path& path, Mode mode,
                                     std::error_code& error);

    /// Whether a file is open.
    bool isOpen() const noexcept { return static_cast<bool>(fd_); }
    /// The descriptor, or -1.
    int fd() const noexcept { return fd_.get(); }

    /// Writes all of `bytes` at the current offset, retrying short writes and EINTR; the
    /// first failing write(2) ends it and its errno is returned. All of `bytes` or, when the
    /// file cannot take them (a full disk), none: what a failed write left is cut off again.
    std::error_code writeData(std::string_view bytes) const;
    /// Moves the offset to the end of the file.
    std::error_code seekToEndOfFile() const;
    /// Closes the file now; the handle then has no file.
    std::error_code close() noexcept;

private:
    UniqueFd fd_; ///< the open file, if any
};

} // namespace vantrel
