/*
 * Writes, finds and removes autostart desktop entries in a temporary folder. Adding quotes the
 * program's path into an Exec line, and deleting reads such lines back to decide which entries
 * start this program, so the two directions of the quoting have to agree. Deletion goes by the
 * program an entry resolves to and not by its file name, but an item with a settings folder has
 * its own file and must leave the others alone. The programs are stubs that are never started.
 */
#include "program/LoginItem.h"

#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace relay {
namespace {

using vantrel::relayworld::readText;
using vantrel::relayworld::writeText;

using vantrel::relayworld::TempDir;

// Entries are matched by the file they lead to, so the tests need real executable files and not
// just path texts.
void makeProgram(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    writeText(file, "#!/bin/sh\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// Two layers of escaping add up. In a quoted argument a dollar sign gets a backslash, and the
// desktop entry's own string rules then double that backslash, so a$b is written with two
// backslashes before the dollar. A single backslash in the path becomes two and then four. A
// percent sign is doubled because it starts a field code, and it needs no quotes.
TEST(LoginItem, ExecQuotingRoundTripsAwkwardPaths) {
    const struct {
        const char* path;
        const char* written;
    } cases[] = {
        {"/usr/bin/vantrel-relay", "/usr/bin/vantrel-relay"},
        {"/opt/Vantrel Relay/bin/vantrel-relay", "\"/opt/Vantrel Relay/bin/vantrel-relay\""},
        {"/home/a$b/relay", "\"/home/a\\\\$b/relay\""},
        {"/home/q\"t/relay", "\"/home/q\\\\\"t/relay\""},
        {"/home/back\\slash/relay", "\"/home/back\\\\\\\\slash/relay\""},
        {"/home/100%/relay", "/home/100%%/relay"},
        {"/home/tick`s/relay", "\"/home/tick\\\\`s/relay\""},
    };
    for (const auto& c : cases) {
        const std::string written = LoginItem::quoteExecArgument(c.path);
        EXPECT_EQ(written, c.written) << c.path;
        // The appended flag shows that execProgram stops at the end of the first argument while it
        // undoes the escaping.
        EXPECT_EQ(LoginItem::execProgram(written + " --flag"), c.path) << written;
    }
    // A quote that is never closed gives no program at all, not the part read so far.
    EXPECT_FALSE(LoginItem::execProgram("\"/unterminated"));
    EXPECT_FALSE(LoginItem::execProgram(""));
}

TEST(LoginItem, AddWritesAnEntryStartingTheProgram) {
    TempDir dir;
    // The space in the folder name forces the quotes expected in the Exec line below. The
    // autostart folder is not created here, so adding has to make it.
    const auto program = dir.path() / "opt dir" / "vantrel-relay";
    makeProgram(program);
    const auto autostart = dir.path() / "config" / "autostart";
    LoginItem item(autostart, program);

    item.addAppAsLoginItem();
    const auto file = autostart / LoginItem::kFileName;
    const std::string text = readText(file);
    // With position 0, rfind looks at the very start only, so the group header must be the first
    // line.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos);

    // Adding again (the entry exists) leaves one whole entry.
    item.addAppAsLoginItem();
    EXPECT_EQ(readText(file), text);
}

TEST(LoginItem, DeleteRemovesEveryEntryOfTheProgramAndNoOther) {
    TempDir dir;
    const auto program = dir.path() / "bin" / "vantrel-relay";
    makeProgram(program);
    makeProgram(dir.path() / "bin" / "other-app");
    // Gives the same program a second path, which a plain comparison of texts would take for
    // another program.
    std::filesystem::create_directory_symlink(dir.path() / "bin", dir.path() / "link");
    const auto autostart = dir.path() / "autostart";
    std::filesystem::create_directories(autostart);
    auto entry = [](const std::string& exec) {
        return "[Desktop Entry]\nType=Application\nName=X\nExec=" + exec + "\n";
    };

    LoginItem item(autostart, program);
    item.addAppAsLoginItem();
    // The kept entries each miss one condition: the program is only an argument of another one,
    // its Exec line belongs to an action group, the closing quote is missing, there is no Exec
    // line, or the file does not end in .desktop.
    const struct {
        const char* file;
        std::string text;
        bool removed;
    } cases[] = {
        {"copy.desktop", entry(program.string() + " --headless"), true},
        {"via-link.desktop", entry((dir.path() / "link" / "vantrel-relay").string()), true},
        {"dotted.desktop", entry((dir.path() / "bin" / "." / "vantrel-relay").string()), true},
        {"on-path.desktop", entry("vantrel-relay"), true},
        {"other.desktop", entry((dir.path() / "bin" / "other-app").string()), false},
        {"other-args.desktop", entry("other-app " + program.string()), false},
        {"action-only.desktop",
         "[Desktop Entry]\nName=Y\nExec=other-app\n[Desktop Action a]\nExec=" + program.string() +
             "\n",
         false},
        {"broken.desktop", entry("\"" + program.string()), false},
        {"no-exec.desktop", "[Desktop Entry]\nName=Z\n", false},
        {"not-an-entry.txt", entry(program.string()), false},
    };
    for (const auto& c : cases) {
        writeText(autostart / c.file, c.text);
    }

    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath != nullptr ? oldPath : "";
    ::setenv("PATH", (dir.path() / "bin").c_str(), 1);
    // While this runs PATH holds just the test's bin folder, so the bare name in on-path.desktop
    // leads to the program under test.
    item.deleteAppFromLoginItem();
    ::setenv("PATH", savedPath.c_str(), 1);

    EXPECT_FALSE(std::filesystem::exists(autostart / LoginItem::kFileName));
    for (const auto& c : cases) {
        EXPECT_EQ(std::filesystem::exists(autostart / c.file), !c.removed) << c.file;
        if (!c.removed) {
            // An entry that stays must also keep its text, not merely exist.
            EXPECT_EQ(readText(autostart / c.file), c.text) << c.file;
        }
    }
    // A missing autostart directory is nothing to remove.
    LoginItem(dir.path() / "nowhere", program).deleteAppFromLoginItem();
}

// Relays of several settings folders each have their own entry: switching one off removes
// that one's alone, and the user's own relay never removes an instance's.
TEST(LoginItem, EachSettingsFolderHasItsOwnEntryAndRemovesOnlyThat) {
    TempDir dir;
    const auto program = dir.path() / "bin" / "vantrel-relay";
    makeProgram(program);
    const auto autostart = dir.path() / "autostart";
    // The space shows both treatments of a folder name: it becomes an underscore in the entry's
    // file name and is kept, inside quotes, in the Exec line.
    const auto labA = dir.path() / "instances" / "lab a";
    const LoginItem own(autostart, program);
    const LoginItem a(autostart, program, labA);
    const LoginItem b(autostart, program, dir.path() / "instances" / "lab-b");
    EXPECT_EQ(a.fileName(), "vantrel-relay-lab_a.desktop");
    const auto present = [&] {
        std::vector<bool> there;
        // The order own, a, b is the order of the booleans in the expected vectors below.
        for (const auto* item : {&own, &a, &b}) {
            there.push_back(std::filesystem::exists(autostart / item->fileName()));
        }
        return there;
    };
    for (const auto* item : {&own, &a, &b}) {
        item->addAppAsLoginItem();
    }
    EXPECT_NE(
        readText(autostart / a.fileName())
            .find("\nExec=" + program.string() + " --settings-dir \"" + labA.string() + "\"\n"),
        std::string::npos);
    // All three entries start the same program, so matching by program alone would remove them
    // all. Here the settings folder has to decide: after this call only the entry of a is gone.
    a.deleteAppFromLoginItem();
    EXPECT_EQ(present(), (std::vector<bool>{true, false, true}));
    // The item without a settings folder clears its own entry, and b, which names a folder, stays.
    own.deleteAppFromLoginItem();
    EXPECT_EQ(present(), (std::vector<bool>{false, false, true}));
    b.deleteAppFromLoginItem();
    EXPECT_EQ(present(), (std::vector<bool>{false, false, false}));
}

} // namespace
} // namespace relay
