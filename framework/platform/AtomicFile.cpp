/*
 * Writes a file by filling a temporary sibling and renaming it over the target, and picks unused
 * names for damaged files. Once the temporary file exists, each failure before the rename goes
 * through one cleanup path that deletes it and returns the error. The two functions share no
 * state.
 */
#include "platform/AtomicFile.h"

#include "platform/FileHandle.h"
#include "platform/NumberFormat.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
    const std::filesystem::path directory =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        return ec;
    }
    // A hidden name in the same directory, so the rename never crosses a file system.
    std::string pattern = (directory / ("." + file.filename().string() + ".XXXXXX")).string();
    FileHandle temporaryFile(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!temporaryFile.isOpen()) {
        return std::error_code(errno, std::system_category());
    }
    // Taken only after mkostemp has replaced the X's in pattern with the name it created.
    const std::filesystem::path temporary = pattern;
    // Callers build the error from errno before this runs, so the removal cannot overwrite it.
    auto fail = [&](std::error_code error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return error;
    };
    struct stat existing {};
    // With no existing file the temporary one keeps mkostemp's 0600. The mask drops the file type
    // bits: 0100644 becomes 0644.
    if (::stat(file.c_str(), &existing) == 0 &&
        ::fchmod(temporaryFile.fd(), existing.st_mode & 07777) != 0) {
        return fail(std::error_code(errno, std::system_category()));
    }
    if (const auto error = temporaryFile.writeData(bytes)) {
        return fail(error);
    }
    if (::fsync(temporaryFile.fd()) != 0) {
        return fail(std::error_code(errno, std::system_category()));
    }
    // Closed before the rename, so an error reported by close still leaves the old file in place.
    if (const auto error = temporaryFile.close()) {
        return fail(error);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        return fail(std::error_code(errno, std::system_category()));
    }
    // The rename is durable only once the directory entry is on disk too.
    const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        ::fsync(dir.get());
    }
    return {};
}

std::filesystem::path corruptAsideName(const std::filesystem::path& file) {
    std::filesystem::path candidate = file;
    candidate += ".corrupt";
    for (int i = 1; i < 1000; ++i) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as taken too. With
        // ".corrupt" and ".corrupt.1" present, the third round returns ".corrupt.2".
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
            return candidate;
        }
        candidate = file;
        candidate += ".corrupt." + formatInt(i);
    }
    return candidate;
}

} // namespace vantrel
