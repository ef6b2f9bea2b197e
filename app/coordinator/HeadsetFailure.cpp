/*
 * Turns a failed headset open into a HeadsetFailure and that into one line of English.
 * fromOpenError sorts the error by category and errno, then gathers the fact that belongs to the
 * cause: groupToJoin reads the node's mode and group, programHolding searches the kernel's process
 * files. These facts are stored in the failure when it is made, so text() only formats fields and
 * looks nothing up again.
 */
#include "coordinator/HeadsetFailure.h"

#include "platform/NumberFormat.h"
#include "serial/SerialPort.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace relay {
namespace {

constexpr const char* kUdevRule = "99-vantrel-headset.rules";
constexpr const char* kDefaultGroup = "dialout";

// "name (process N)" of the process `pid` under `proc`, or empty when it has gone.
std::string describeProcess(const std::filesystem::path& proc, const std::string& pid) {
    std::ifstream comm(proc / pid / "comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) {
        return {};
    }
    return name + " (process " + pid + ")";
}

// The holder of a flock on the file with `device` and `inode`: /proc/locks is readable by
// every user, so it names the holder also when that is another user's program.
std::string lockHolder(const std::filesystem::path& proc, dev_t device, ino_t inode) {
    std::ifstream locks(proc / "locks");
    char wanted[64];
    // Builds the third-from-last field of a /proc/locks line: major and minor in hex with at least
    // two digits, the inode in decimal. Major 0, minor 25 and inode 5 give "00:19:5", which must
    // equal the field exactly.
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", ::major(device), ::minor(device),
                  static_cast<unsigned long>(inode));
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"; waiters are marked "->".
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        // A waiter's line reads "1: -> FLOCK ...", so the arrow lands in `kind`. It has to be
        // skipped, because its pid is that of a process still waiting for the lock.
        if (!(fields >> number >> kind) || kind == "->" ||
            !(fields >> mode >> access >> pid >> where) || where != wanted) {
            continue;
        }
        // A holder that has gone since the list was read has no name; the search goes on with the
        // next line.
        if (auto holder = describeProcess(proc, pid); !holder.empty()) {
            return holder;
        }
    }
    return {};
}

// A process with a descriptor open on `target` (the holder of TIOCEXCL, which leaves no
// lock behind); only processes whose descriptors this user may look at are seen.
std::string descriptorHolder(const std::filesystem::path& proc,
                             const std::filesystem::path& target) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc, ec)) {
        const std::string pid = entry.path().filename().string();
        // Process directories have names of digits only; this passes over entries such as "locks"
        // and "self".
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code fdError;
        // With an error code, a directory that cannot be opened yields an empty range instead of
        // an exception, so another user's process is skipped.
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fdError)) {
            std::error_code linkError;
            // A descriptor closed in the meantime makes read_symlink return an empty path, which
            // does not equal the resolved `target`.
            if (std::filesystem::read_symlink(fd.path(), linkError) == target) {
                if (auto holder = describeProcess(proc, pid); !holder.empty()) {
                    return holder;
                }
            }
        }
    }
    return {};
}

} // namespace

std::string programHolding(const std::filesystem::path& path, const std::filesystem::path& proc) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {};
    }
    // The lock list identifies a file by its file system and inode, hence st_dev and not st_rdev,
    // which would be the serial device's own number.
    if (auto holder = lockHolder(proc, info.st_dev, info.st_ino); !holder.empty()) {
        return holder;
    }
    std::error_code ec;
    // Descriptor links name the resolved file, so a `path` that is itself a symbolic link would
    // match none of them unless resolved first.
    const auto target = std::filesystem::canonical(path, ec);
    return ec ? std::string() : descriptorHolder(proc, target);
}

std::string groupToJoin(const std::filesystem::path& path) {
    struct stat info {};
    // Both group bits are required: mode 0660 passes, while 0640 leaves only the read bit and
    // gives the default group, since joining the node's own group would not allow writing.
    if (::stat(path.c_str(), &info) != 0 ||
        (info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
        return kDefaultGroup;
    }
    // A group id without an entry in the group database gives null, and the default group is
    // returned.
    if (const group* owner = ::getgrgid(info.st_gid); owner != nullptr && owner->gr_name[0]) {
        return owner->gr_name;
    }
    return kDefaultGroup;
}

HeadsetFailure HeadsetFailure::fromOpenError(const vantrel::SerialPortError& error) {
    HeadsetFailure failure;
    failure.error = error.code;
    failure.path = error.filePath;
    // The cause stays Unknown here; the port's own explanation goes into `refusal`, which text()
    // prefers to the error's message. Without a port for the path, `refusal` stays empty and
    // text() uses that message.
    if (error.code == vantrel::streamRefused()) {
        if (auto port = vantrel::SerialPort::existingPortWithPath(error.filePath)) {
            failure.refusal = port->openFailure();
        }
        return failure;
    }
    // The errno names below have their meaning only in the system category. Another category may
    // use the same number for something else, so such an error keeps the cause Unknown and is told
    // by its own message.
    if (error.code.category() != std::system_category()) {
        return failure;
    }
    switch (error.code.value()) {
    case EACCES:
    case EPERM:
        failure.cause = Cause::PermissionDenied;
        failure.group = groupToJoin(error.filePath);
        break;
    case EBUSY:
        failure.cause = Cause::DeviceBusy;
        failure.holder = programHolding(error.filePath);
        break;
    case ENOTTY:
        failure.cause = Cause::NotASerialDevice;
        break;
    default:
        break;
    }
    return failure;
}

HeadsetFailure HeadsetFailure::noReadings(std::string portName, std::chrono::milliseconds wait) {
    HeadsetFailure failure;
    failure.cause = Cause::NoReadings;
    // No open failed, so `error` stays empty and text() must reach its NoReadings case to say
    // anything about this failure.
    failure.path = std::move(portName);
    failure.wait = wait;
    return failure;
}

std::string HeadsetFailure::text() const {
    const std::string cannotOpen = "Cannot open " + path + ": ";
    switch (cause) {
    case Cause::PermissionDenied:
        return cannotOpen + error.message() +
               ". The user needs access to serial devices: add it to the " + group +
               " group (sudo usermod -aG " + group +
               " $USER) and log in again, or install the udev rule " + kUdevRule +
               " from the relay's examples, which makes this device readable by the " +
               kDefaultGroup + " group.";
    case Cause::DeviceBusy:
        return cannotOpen + "the device is in use by " +
               (holder.empty() ? std::string("another program") : holder);
    case Cause::NotASerialDevice:
        return cannotOpen + "not a serial device (" + error.message() + ")";
    case Cause::NoReadings:
        // Whole seconds, rounded down: a wait of 10500 ms is told as 10 s.
        return "No readings from " + path + " within " +
               vantrel::formatInt(static_cast<long long>(wait.count() / 1000)) +
               " s of its opening: the headset is switched off, out of range or not sending";
    // Leaves the switch for the shared ending below, which tries the refusal first and the error
    // second.
    case Cause::Unknown:
        break;
    }
    if (!refusal.empty()) {
        return cannotOpen + refusal;
    }
    // An error code of value 0 tests false, so a default-made failure gives an empty string rather
    // than "Cannot open : " and a success message.
    return error ? cannotOpen + error.message() : std::string();
}

} // namespace relay
