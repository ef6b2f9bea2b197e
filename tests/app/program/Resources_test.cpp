#include "program/Resources.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace relay {
namespace {

using vantrel::test::TempDir;

TEST(Resources, EveryKeyOfTheProgramHasAnEnglishText) {
    const Resources resources(VANTREL_RESOURCE_DIR);
    for (const char* key :
         {"information", "VRXRunning", "welcome", "vrxStarted", "warning", "failedToFindHeadset",
          "failedToConnectHeadset", "noConnectedApp", "oneConnectedApp", "reconnect", "preferences",
          "supportSite", "reportBug", "checkUpdate", "exit", "appName", "no_update", "has_update",
          "updateCheckFailed"}) {
        EXPECT_FALSE(resources.localizedString(key).empty()) << key;
    }
    EXPECT_EQ(resources.localizedString("noSuchKey"), "");
    EXPECT_EQ(resources.localizedString(""), "");
}

TEST(Resources, TextsFollowTheUserLanguageAndNumbersStayInTheCForm) {
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    Resources::useUserLanguage();
    if (std::string(std::setlocale(LC_MESSAGES, nullptr)) != "de_DE.UTF-8") {
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/setup.sh makes it)";
    }
    TempDir locale;
    const auto messages = locale.path() / "de" / "LC_MESSAGES";
    std::filesystem::create_directories(messages);
    const std::string compile = "msgfmt -o '" + (messages / "vantrel-relay.mo").string() + "' '" +
                                VANTREL_RESOURCE_DIR + "/po/de.po'";
    ASSERT_EQ(std::system(compile.c_str()), 0) << compile;

    const Resources resources(VANTREL_RESOURCE_DIR, locale.path());
    EXPECT_EQ(resources.localizedString("exit"), "Vantrel Relay beenden");
    // A key the German catalogue lacks keeps its English text.
    EXPECT_EQ(resources.localizedString("USB Device Connected"), "USB device connected");
    char number[16];
    std::snprintf(number, sizeof number, "%.1f", 1.5);
    EXPECT_STREQ(number, "1.5");
}

TEST(Resources, CatalogueReaderTakesContinuedAndEscapedTexts) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "po");
    std::ofstream(dir.path() / "po" / "en.po") << "msgid \"\"\n"
                                                  "msgstr \"Content-Type: text/plain\\n\"\n"
                                                  "\n"
                                                  "# a comment\n"
                                                  "msgid \"split\"\n"
                                                  "msgstr \"\"\n"
                                                  "\"first \"\n"
                                                  "\"second\"\n"
                                                  "\n"
                                                  "msgid \"escaped\"\n"
                                                  "msgstr \"say \\\"hi\\\"\\tnow\\n\"\n"
                                                  "\n"
                                                  "msgid \"untranslated\"\n"
                                                  "msgstr \"\"\n";
    const Resources resources(dir.path());
    EXPECT_EQ(resources.localizedString("split"), "first second");
    EXPECT_EQ(resources.localizedString("escaped"), "say \"hi\"\tnow\n");
    EXPECT_EQ(resources.localizedString("untranslated"), "");
    EXPECT_EQ(resources.localizedString("Content-Type: text/plain\n"), "");
}

TEST(Resources, ImagesAndFilesAreFoundByNameInsideTheDirectoryOnly) {
    const Resources resources(VANTREL_RESOURCE_DIR);
    const std::filesystem::path icons = std::filesystem::path(VANTREL_RESOURCE_DIR) / "icons";
    const struct {
        const char* name;
        const char* file;
    } images[] = {
        {"status_idle", "status_idle.png"},
        {"status_idle.png", "status_idle.png"},
        {"exclamation_red.png", "exclamation_red.png"},
        {"status_connected", "status_connected.png"},
        {"hourglass.png", "hourglass.png"},
        {"icon", "icon.png"},
    };
    for (const auto& image : images) {
        EXPECT_EQ(resources.pathForImageResource(image.name), icons / image.file) << image.name;
    }
    EXPECT_FALSE(resources.pathForImageResource("missing"));
    EXPECT_FALSE(resources.pathForImageResource("../icons/icon.png"));
    EXPECT_EQ(resources.pathForResource("Customer", "plist"),
              std::filesystem::path(VANTREL_RESOURCE_DIR) / "Customer.plist");
    EXPECT_FALSE(resources.pathForResource("..", ""));
    EXPECT_FALSE(resources.pathForResource("Absent", "plist"));
}

TEST(Resources, DirectoryCanBeOverriddenFromTheEnvironment) {
    TempDir dir;
    ::setenv("VANTREL_RESOURCES", dir.path().c_str(), 1);
    EXPECT_EQ(Resources::locateResourceDirectory(), dir.path());
    ::unsetenv("VANTREL_RESOURCES");
    EXPECT_TRUE(std::filesystem::exists(Resources::locateResourceDirectory() / "Customer.plist"));
}

} // namespace
} // namespace relay
