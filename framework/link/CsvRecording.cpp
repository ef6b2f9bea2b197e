#include "link/CsvRecording.h"

#include "decoder/PacketDecoder.h"
#include "platform/FileHandle.h"
#include "platform/Log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace vantrel {
namespace {

// Appending mode keeps every row whole at the file's end: a row that was already on its way
// through the previous handle when a restart emptied the file lands after the new header
// instead of at its old offset, where it would leave a run of zero bytes.
std::shared_ptr<FileHandle> createRecordingFile(const std::filesystem::path& path,
                                                std::error_code& error) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = std::error_code(errno, std::system_category());
        return nullptr;
    }
    error.clear();
    return std::make_shared<FileHandle>(fd);
}

// "2026-12-18T20-48-19Z": UTC, without the colons that some file systems and tools refuse.
std::string fileNameTime(std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
    return text;
}

// Renames without ever replacing a file that is there (each copy is the user's data).
std::error_code renameNoReplace(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return {errno, std::system_category()};
    }
    // A file system without the flag: link and unlink still never replace.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return {errno, std::system_category()};
    }
    ::unlink(from.c_str());
    return {};
}

} // namespace

std::filesystem::path CsvRecording::keepEarlierRecording(const std::filesystem::path& path) {
    struct stat info {};
    const auto headerSize = static_cast<off_t>(std::char_traits<char>::length(kHeader));
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= headerSize) {
        return {}; // nothing there, or only a header: no rows to lose
    }
    // Named after the time its last row was written, the end of that session.
    const std::string stem = "lumoview.log." + fileNameTime(info.st_mtime);
    for (int n = 1;; ++n) {
        const std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
        const auto target = path.parent_path() / (stem + suffix + ".csv");
        const std::error_code error = renameNoReplace(path, target);
        if (!error) {
            log("Kept the earlier recording as " + target.string());
            return target;
        }
        if (error != std::errc::file_exists) {
            log("Could not keep the earlier recording " + path.string() + " as " + target.string() +
                ": " + error.message());
            return {};
        }
    }
}

CsvRecording::CsvRecording(PacketDecoder& decoder) : decoder_(decoder) {}

void CsvRecording::startRecordingWithFlag(const std::string& directory, std::uint8_t flag) {
    std::lock_guard guard(mutex_);
    const std::filesystem::path path = std::filesystem::path(directory) / kFileName;
    logFilePath_ = path.string();
    // Rows of the previous recording stop going to its file before the file is emptied.
    decoder_.setLogFileHandle(nullptr);
    keepEarlierRecording(path);
    std::error_code error;
    std::shared_ptr<FileHandle> handle = createRecordingFile(path, error);
    if (!handle) {
        log("Could not open the recording file " + logFilePath_ + ": " + error.message());
    } else if (const std::error_code written = handle->writeData(kHeader)) {
        log("Could not write to the recording file " + logFilePath_ + ": " + written.message());
    }
    decoder_.setLogFileHandle(std::move(handle));
    recordFlag_ = flag;
    // Last, so the decoder only ever sees a recording whose file is ready.
    decoder_.setRecording(true);
}

void CsvRecording::stopRecording(const std::string& destination) {
    // First, so no row is formed while the file is copied.
    decoder_.setRecording(false);
    std::lock_guard guard(mutex_);
    if (destination.empty()) {
        log("Throwing away log file.");
        return;
    }
    const std::filesystem::path target = resolveDestination(destination);
    log("Saving at " + target.string());
    if (logFilePath_.empty()) {
        return; // never started: there is no file to copy
    }
    std::error_code error;
    if (std::filesystem::equivalent(target, logFilePath_, error)) {
        return; // removing the destination first would delete the recording itself
    }
    std::filesystem::copy_file(logFilePath_, target,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        log("Could not save the recording at " + target.string() + ": " + error.message());
    }
}

bool CsvRecording::isRecording() const {
    return decoder_.isRecording();
}

std::string CsvRecording::logFilePath() const {
    std::lock_guard guard(mutex_);
    return logFilePath_;
}

std::uint8_t CsvRecording::recordFlag() const {
    std::lock_guard guard(mutex_);
    return recordFlag_;
}

std::filesystem::path CsvRecording::resolveDestination(const std::string& destination) const {
    const std::filesystem::path path(destination);
    if (path.is_absolute() || logFilePath_.empty()) {
        return path;
    }
    // A daemon's working directory is "/", where a bare file name could not be written.
    return std::filesystem::path(logFilePath_).parent_path() / path;
}

} // namespace vantrel
