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

// Appending mode keeps every write at the file's end, whoever else has the file open (an
// earlier handle of the same file, which an emptying would leave at a stale offset and a run
// of zero bytes). `empty` is false only when the file holds rows that could not be kept
// elsewhere: the new recording follows them.
std::shared_ptr<FileHandle> createRecordingFile(const std::filesystem::path& path, bool empty,
                                                std::error_code& error) {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (empty ? O_TRUNC : 0);
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = std::error_code(errno, std::system_category());
        return nullptr;
    }
    // The mode of open(2) applies only to a new file; one left by an earlier recording (or an
    // older relay) may be readable by others.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && (info.st_mode & 0077) != 0) {
        ::fchmod(fd, info.st_mode & 0700);
    }
    error.clear();
    return std::make_shared<FileHandle>(fd);
}

bool holdsRows(const std::filesystem::path& path) {
    struct stat info {};
    const auto headerSize =
        static_cast<off_t>(std::char_traits<char>::length(CsvRecording::kHeader));
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > headerSize;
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

// `name` with "-n" before its extension ("a.log" -> "a-2.log"); n == 1 is the name itself.
std::filesystem::path numbered(const std::filesystem::path& name, int n) {
    if (n == 1) {
        return name;
    }
    auto stem = name.stem().string();
    return name.parent_path() / (stem + "-" + std::to_string(n) + name.extension().string());
}

// Tries `place` on `target`, then on "-2", "-3" ... while the name is taken; the name that took
// it, or empty with `error` set.
template <typename Place>
std::filesystem::path placeUnderFreeName(const std::filesystem::path& target, Place place,
                                         std::error_code& error) {
    for (int n = 1;; ++n) {
        const auto candidate = numbered(target, n);
        error = place(candidate);
        if (!error) {
            return candidate;
        }
        if (error != std::errc::file_exists) {
            return {};
        }
    }
}

} // namespace

std::filesystem::path CsvRecording::keepEarlierRecording(const std::filesystem::path& path) {
    if (!holdsRows(path)) {
        return {}; // nothing there, or only a header: no rows to lose
    }
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Named after the time its last row was written, the end of that session.
    std::string stem = path.filename().string();
    if (stem.ends_with(".csv")) {
        stem.resize(stem.size() - 4);
    }
    const auto dated = path.parent_path() / (stem + "." + fileNameTime(info.st_mtime) + ".csv");
    std::error_code error;
    const auto kept = placeUnderFreeName(
        dated, [&](const std::filesystem::path& to) { return renameNoReplace(path, to); }, error);
    if (kept.empty()) {
        log(LogLevel::Warning, "Could not keep the earlier recording " + path.string() + " as " +
                                   dated.string() + ": " + error.message());
        return {};
    }
    log("Kept the earlier recording as " + kept.string());
    return kept;
}

CsvRecording::CsvRecording(PacketDecoder& decoder) : decoder_(decoder) {}

void CsvRecording::startRecordingWithFlag(const std::string& directory, std::uint8_t flag) {
    startRecordingWithFlag(directory, flag, kFileName);
}

void CsvRecording::startRecordingWithFlag(const std::string& directory, std::uint8_t flag,
                                          const std::string& fileName) {
    std::lock_guard guard(mutex_);
    logFilePath_ = (std::filesystem::path(directory) / fileName).string();
    // Rows of the previous recording stop going to its file before the file is moved or
    // emptied.
    decoder_.setLogFileHandle(nullptr);
    openFileLocked();
    recordFlag_ = flag;
    // Last, so the decoder only ever sees a recording whose file is ready.
    decoder_.setRecording(true);
}

void CsvRecording::openFileLocked() {
    const std::filesystem::path path(logFilePath_);
    keepEarlierRecording(path);
    // Rows that could not be moved aside are never emptied away.
    const bool stuck = holdsRows(path);
    std::error_code error;
    std::shared_ptr<FileHandle> handle = createRecordingFile(path, !stuck, error);
    openError_.clear();
    if (!handle) {
        openError_ = "cannot create " + logFilePath_ + ": " + error.message();
        log(LogLevel::Warning, "Could not open the recording file " + logFilePath_ + ": " +
                                   error.message() + "; nothing is recorded");
    } else if (const std::error_code written = handle->writeData(kHeader)) {
        log(LogLevel::Warning,
            "Could not write to the recording file " + logFilePath_ + ": " + written.message());
    } else if (stuck) {
        log(LogLevel::Warning, "The earlier rows stay in " + logFilePath_ +
                                   "; the new recording follows them after its own header");
    } else {
        log("Recording to " + logFilePath_);
    }
    decoder_.setLogFileHandle(std::move(handle));
}

void CsvRecording::endLocked() {
    decoder_.setRecording(false);
    decoder_.setLogFileHandle(nullptr);
    openError_.clear();
}

void CsvRecording::endRecording() {
    std::lock_guard guard(mutex_);
    const bool wasRecording = decoder_.isRecording();
    endLocked();
    if (wasRecording && !logFilePath_.empty()) {
        log("Recording ended; its rows stay in " + logFilePath_);
    }
}

void CsvRecording::stopRecording(const std::string& destination) {
    std::lock_guard guard(mutex_);
    endLocked();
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
        return; // the recording itself: a copy onto it would be no copy
    }
    // copy_file without overwriting creates the copy exclusively, with the recording's mode.
    const auto saved = placeUnderFreeName(
        target,
        [&](const std::filesystem::path& to) {
            std::error_code copyError;
            std::filesystem::copy_file(logFilePath_, to, std::filesystem::copy_options::none,
                                       copyError);
            return copyError;
        },
        error);
    if (saved.empty()) {
        log(LogLevel::Warning,
            "Could not save the recording at " + target.string() + ": " + error.message());
    } else if (saved != target) {
        log("Saved the recording as " + saved.string() + ", since " + target.string() +
            " is taken");
    }
}

void CsvRecording::renewIfGone() {
    if (!decoder_.isRecording()) {
        return;
    }
    const std::shared_ptr<FileHandle>& handle = decoder_.logFileHandle();
    struct stat info {};
    if (!handle || ::fstat(handle->fd(), &info) != 0 || info.st_nlink != 0) {
        return;
    }
    std::lock_guard guard(mutex_);
    log(LogLevel::Warning, "The recording file " + logFilePath_ +
                               " was deleted while recording; recording goes on in a new one");
    decoder_.setLogFileHandle(nullptr);
    openFileLocked();
}

bool CsvRecording::isRecording() const {
    return decoder_.isRecording();
}

std::string CsvRecording::problem() const {
    std::lock_guard guard(mutex_);
    if (!decoder_.isRecording()) {
        return {};
    }
    if (!openError_.empty()) {
        return openError_;
    }
    if (decoder_.rowsLost() != 0) {
        return "rows cannot be written to " + logFilePath_ + ": " +
               decoder_.recordingError().message();
    }
    return {};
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
