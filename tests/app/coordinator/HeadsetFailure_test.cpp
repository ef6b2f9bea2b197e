// What a failed open of the headset's port tells the user: the cause found from the errno, the
// group to join, the program that holds the device.

#include "coordinator/HeadsetFailure.h"

#include "relayworld/TempDir.h"
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace relay {
namespace {

using Cause = HeadsetFailure::Cause;
using vantrel::relayworld::TempDir;

// The kernel cuts the name in comm to 15 characters, so it is read back here instead of being
// taken from the name of the test binary, which may be longer.
std::string ownName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Builds the failure from a bare errno, so no real open has to fail. The system category supplies
// the wording that ends up in the text, such as "Input/output error" for EIO.
HeadsetFailure failureOf(int error, const std::string& path) {
    return HeadsetFailure::fromOpenError(
        {std::error_code(error, std::system_category()), "", path});
}

TEST(HeadsetFailure, TheErrnoOfTheOpenTellsTheCause) {
    TempDir dir;
    // An ordinary file stands in for the device. With mode 0600 its group may neither read nor
    // write, so the permission text falls back to dialout whatever group the file belongs to.
    const auto node = (dir.path() / "tty.LumoPulseMobile").string();
    // The temporary stream closes at the end of this statement. If it stayed open, this process
    // would hold the node and the EBUSY text would name it instead of "another program".
    std::ofstream(node) << "";
    ::chmod(node.c_str(), 0600);
    struct Case {
        int error;
        Cause cause;
        std::string text; // the log line
    };
    const std::vector<Case> cases = {
        {EACCES, Cause::PermissionDenied,
         "Cannot open " + node +
             ": Permission denied. The user needs access to serial devices: add it to the "
             "dialout group (sudo usermod -aG dialout $USER) and log in again, or install the "
             "udev rule 99-vantrel-headset.rules from the relay's examples, which makes this "
             "device readable by the dialout group."},
        {EPERM, Cause::PermissionDenied, ""},
        {EBUSY, Cause::DeviceBusy,
         "Cannot open " + node + ": the device is in use by another program"},
        {ENOTTY, Cause::NotASerialDevice,
         "Cannot open " + node + ": not a serial device (Inappropriate ioctl for device)"},
        {EIO, Cause::Unknown, "Cannot open " + node + ": Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto failure = failureOf(c.error, node);
        EXPECT_EQ(failure.cause, c.cause);
        // An empty text means that only the cause is compared, as for EPERM, which shares its
        // cause with EACCES.
        if (!c.text.empty()) {
            EXPECT_EQ(failure.text(), c.text);
        }
        EXPECT_EQ(failure, failureOf(c.error, node)) << "the same failure twice";
    }
    EXPECT_NE(failureOf(EACCES, node), failureOf(EBUSY, node));
    EXPECT_EQ(HeadsetFailure{}.text(), "") << "nothing known, nothing to say";
}

TEST(HeadsetFailure, TheGroupToJoinIsTheDevicesOwnWhenItMayReadAndWrite) {
    TempDir dir;
    const auto node = dir.path() / "node";
    std::ofstream(node) << "";
    ::chmod(node.c_str(), 0660);
    struct stat info {};
    ASSERT_EQ(::stat(node.c_str(), &info), 0);
    // The file's group depends on who runs the test, so the answer at mode 0660 is kept as the
    // reference for the last check instead of a fixed name.
    const std::string own = groupToJoin(node);
    EXPECT_NE(own, "");
    ::chmod(node.c_str(), 0620); // a pseudo-terminal's mode: the group may only write
    EXPECT_EQ(groupToJoin(node), "dialout");
    // A node that cannot be examined has no group to offer, so the default is given here too.
    EXPECT_EQ(groupToJoin(dir.path() / "missing"), "dialout");
    ::chmod(node.c_str(), 0660);
    // Mode 0660 has to be back before this check, because at 0620 the failure would carry dialout
    // instead of the node's own group.
    EXPECT_EQ(failureOf(EACCES, node.string()).group, own);
}

TEST(HeadsetFailure, TheProgramHoldingTheDeviceIsNamedWhenTheKernelSays) {
    TempDir dir;
    vantrel::test::PtyDevice headset(dir.path(), "LumoPulseMobile");
    const auto node = dir.path() / "tty.LumoPulseMobile";
    const std::string self = ownName() + " (process " + std::to_string(::getpid()) + ")";

    // This process holds the slave open (and, with a lock, in the lock list too).
    EXPECT_EQ(programHolding(node), self);
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int fd = ::open(headset.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // With LOCK_NB a conflicting lock fails the assertion at once instead of blocking the test.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(programHolding(node), self);
    EXPECT_EQ(failureOf(EBUSY, node.string()).text(),
              "Cannot open " + node.string() + ": the device is in use by " + self);
    ::close(fd);

    // The lock list names a holder whose descriptors this user may not read; a waiter ("->")
    // is no holder.
    struct stat info {};
    ASSERT_EQ(::stat(node.c_str(), &info), 0);
    // The key has the form the kernel's lock list uses: major and minor in hexadecimal with at
    // least two digits, then the inode in decimal. Major 0, minor 24 and inode 5 give "00:18:5".
    char where[64];
    std::snprintf(where, sizeof where, "%02x:%02x:%lu", ::major(info.st_dev), ::minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    // A made-up proc tree replaces the real one. Its process directories contain only comm and no
    // descriptors, so a holder can be found through the lock list alone.
    TempDir proc;
    std::filesystem::create_directories(proc.path() / "4242");
    std::filesystem::create_directories(proc.path() / "77");
    std::ofstream(proc.path() / "4242" / "comm") << "minicom\n";
    std::ofstream(proc.path() / "77" / "comm") << "waiter\n";
    // Process 99 locks a different inode and 77 only waits, which leaves 4242 as the one holder of
    // this node. Its name then comes from 4242/comm.
    std::ofstream(proc.path() / "locks")
        << "1: POSIX  ADVISORY  WRITE 99 00:01:2 0 EOF\n"
        << "2: FLOCK  ADVISORY  WRITE 4242 " << where << " 0 EOF\n"
        << "2: -> FLOCK  ADVISORY  WRITE 77 " << where << " 0 EOF\n";
    EXPECT_EQ(programHolding(node, proc.path()), "minicom (process 4242)");
    // Opening the stream again truncates the list, so the waiter's line is all that remains.
    std::ofstream(proc.path() / "locks")
        << "2: -> FLOCK  ADVISORY  WRITE 77 " << where << " 0 EOF\n";
    EXPECT_EQ(programHolding(node, proc.path()), "") << "no holder the kernel tells of";
    EXPECT_EQ(programHolding(dir.path() / "missing"), "");
}

} // namespace
} // namespace relay
