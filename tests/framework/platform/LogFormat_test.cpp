/*
 * Pins down the exact text that log lines take and the check that tells whether standard error
 * leads to the systemd journal. Outside text is escaped first, so a message cannot start a line of
 * its own. The layout then decides what goes around it. The last test changes descriptor 2 and the
 * environment of the whole process, so it puts standard error back before it checks anything.
 */
#include "platform/LogFormat.h"

#include "relayworld/TempDir.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {
namespace {

TEST(LogFormat, ControlCharactersInOutsideTextsAreEscaped) {
    const struct {
        // A view with its own length, as one case holds a NUL: ESC, [, 2, J, DEL and NUL make 6
        // bytes, and a plain C string would end after 5.
        std::string_view in;
        const char* out;
    } cases[] = {
        {"tty.LumoPulse", "tty.LumoPulse"},
        {std::string_view("Lumo\nCannot open /dev/x: forged", 31),
         "Lumo\\nCannot open /dev/x: forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string_view("\x1b[2J\x7f\0", 6), "\\x1b[2J\\x7f\\x00"},
        {"Gerät Ü", "Gerät Ü"}, // UTF-8 letters stay as they are
        // C1 controls (CSI, OSC) in UTF-8 and bytes that are no UTF-8 are written as bytes.
        {"\xc2\x9b"
         "2J\xc2\x9d"
         "0;t",
         "\\xc2\\x9b2J\\xc2\\x9d0;t"},
        {"a\x9b"
         "2J\xff\xc3",
         "a\\x9b2J\\xff\\xc3"},
        {"\xc2\xa0\xe2\x82\xac", "\xc2\xa0\xe2\x82\xac"}, // no-break space, euro sign
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeControlCharacters(c.in), c.out);
    }
}

TEST(LogFormat, JournalLinesCarryTheLevelOnlyAndPlainLinesATimeStamp) {
    const auto when =
        std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(42);
    EXPECT_EQ(formatLogLine(LogLayout::Journal, LogLevel::Warning, "port\nforged", when, 7),
              "<4>port\\nforged\n");
    EXPECT_EQ(formatLogLine(LogLayout::Journal, LogLevel::Debug, "vrx_status = 2", when, 7),
              "<7>vrx_status = 2\n");
    // Date and hour stay open so that the pattern holds in any time zone; only .042, from the 42
    // ms above, is fixed.
    const std::regex plain(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.042 \[7\] error: Error x\n)");
    EXPECT_TRUE(std::regex_match(
        formatLogLine(LogLayout::Plain, LogLevel::Error, "Error x", when, 7), plain));
    // The stamp takes 23 characters, then come a space, "[" and "7", so "]" stands at 26. The text
    // follows it directly: Info lines name no level.
    EXPECT_EQ(
        formatLogLine(LogLayout::Plain, LogLevel::Info, "Listening", when, 7).find("] Listening\n"),
        26u);
}

// JOURNAL_STREAM counts only while it names the descriptor standard error really is.
TEST(LogFormat, JournalIsDetectedByTheDeviceAndInodeOfStandardError) {
    vantrel::relayworld::TempDir dir;
    const auto file = dir.path() / "stderr";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    const std::string matching = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);

    const int saved = ::dup(STDERR_FILENO);
    ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
    // Each result starts as the opposite of what is expected, so one that is never set fails.
    bool withMatch = false;
    bool withOther = true;
    bool withGarbage = true;
    bool without = true;
    {
        test::ScopedEnv env("JOURNAL_STREAM", matching);
        withMatch = standardErrorIsJournal();
    }
    {
        // Right device, other inode: the device alone must not count as a match.
        test::ScopedEnv env("JOURNAL_STREAM", std::to_string(info.st_dev) + ":1");
        withOther = standardErrorIsJournal();
    }
    {
        test::ScopedEnv env("JOURNAL_STREAM", "journal");
        withGarbage = standardErrorIsJournal();
    }
    {
        test::ScopedEnv env("JOURNAL_STREAM", std::nullopt);
        without = standardErrorIsJournal();
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    EXPECT_TRUE(withMatch);
    EXPECT_FALSE(withOther);
    EXPECT_FALSE(withGarbage);
    EXPECT_FALSE(without);
}

} // namespace
} // namespace vantrel
