#include "platform/AtomicFile.h"

#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vantrel {
namespace {

using vantrel::relayworld::readText;
using vantrel::relayworld::TempDir;
using vantrel::relayworld::writeText;

TEST(AtomicFile, ReplacesWholeAndKeepsPermissions) {
    TempDir dir;
    const auto file = dir.path() / "settings.plist";
    writeText(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

    ASSERT_FALSE(writeFileAtomically(file, "new contents"));
    EXPECT_EQ(readText(file), "new contents");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Nothing of the temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    // A parent that is a file cannot hold the new file: an error, the file untouched.
    const auto blocked = file / "child.plist";
    EXPECT_EQ(writeFileAtomically(blocked, "x"), std::errc::not_a_directory);
    EXPECT_EQ(readText(file), "new contents");
}

} // namespace
} // namespace vantrel
