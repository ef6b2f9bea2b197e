#include "platform/XdgDirectories.h"

#include "relayworld/TempDir.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using vantrel::relayworld::TempDir;
using vantrel::relayworld::writeText;

// The documents folder in the order xdg-user-dir looks: environment, user-dirs.dirs (when the
// folder is there), ~/Documents (when there), home.
TEST(XdgDirectories, DocumentsFolderAsXdgUserDirFindsIt) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path config = dir.path() / "config";
    fs::create_directories(home);
    fs::create_directories(config);
    ScopedEnv homeEnv("HOME", home.string());
    ScopedEnv configEnv("XDG_CONFIG_HOME", config.string());
    // Given no value, so that a documents folder set on the machine running the test cannot win
    // over the sources below.
    ScopedEnv documentsEnv("XDG_DOCUMENTS_DIR", std::nullopt);

    EXPECT_EQ(documentsDirectory(), home);
    fs::create_directories(home / "Documents");
    EXPECT_EQ(documentsDirectory(), home / "Documents");

    writeText(config / "user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    // userDirsEntry reports what the file names whether or not the folder exists;
    // documentsDirectory accepts it only once it does.
    EXPECT_EQ(userDirsEntry("DOCUMENTS"), home / "Dokumente");
    EXPECT_EQ(documentsDirectory(), home / "Documents"); // named, but not there yet
    fs::create_directories(home / "Dokumente");
    EXPECT_EQ(documentsDirectory(), home / "Dokumente");

    {
        // The environment wins without a check for existence: "elsewhere" is never created.
        ScopedEnv fromEnvironment("XDG_DOCUMENTS_DIR", (dir.path() / "elsewhere").string());
        EXPECT_EQ(documentsDirectory(), dir.path() / "elsewhere");
    }

    struct Case {
        const char* line;
        std::optional<fs::path> entry;
    };
    // $HOME is replaced only as a whole word, so "$HOMEWORK/docs" gives nothing, and so do
    // relative paths, a missing closing quote and commented lines. Leading blanks are allowed, and
    // \" inside the value becomes a plain quote.
    for (const Case& c : {
             Case{"XDG_DOCUMENTS_DIR=\"/srv/docs\"", fs::path("/srv/docs")},
             Case{"  XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"", home / "My \"Docs\""},
             Case{"XDG_DOCUMENTS_DIR=\"$HOME\"", home},
             Case{"XDG_DOCUMENTS_DIR=\"relative/docs\"", std::nullopt},
             Case{"XDG_DOCUMENTS_DIR=\"$HOMEWORK/docs\"", std::nullopt},
             Case{"XDG_DOCUMENTS_DIR=\"/unterminated", std::nullopt},
             Case{"#XDG_DOCUMENTS_DIR=\"/commented\"", std::nullopt},
         }) {
        SCOPED_TRACE(c.line);
        writeText(config / "user-dirs.dirs", std::string(c.line) + "\n");
        EXPECT_EQ(userDirsEntry("DOCUMENTS"), c.entry);
    }
}

} // namespace
} // namespace vantrel
