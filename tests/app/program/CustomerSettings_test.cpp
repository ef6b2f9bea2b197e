/*
 * Drives CustomerSettings over property lists in temporary folders, with the shipped
 * Customer.plist as the source a first copy is made from. The user's file has to exist before it
 * can be updated, so seeding comes first and updateInfoList works on what seeding left. Outcomes
 * are checked on disk as well as through return values, so a call that reports success without
 * writing fails here. Where a call has to fail, the file must be left as it was, or still absent,
 * and the log must say why.
 */
#include "program/CustomerSettings.h"

#include "platform/PropertyList.h"
#include "relayworld/TempDir.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace relay {
namespace {

using vantrel::relayworld::readText;
using vantrel::relayworld::writeText;

using vantrel::PlistValue;
using vantrel::relayworld::TempDir;

const std::filesystem::path kShipped =
    std::filesystem::path(VANTREL_RESOURCE_DIR) / "Customer.plist";

TEST(CustomerSettings, ShippedFileHoldsBothSwitches) {
    const auto shipped = vantrel::readPropertyListFile(kShipped);
    // Stops the test here when the file cannot be read, because the next lines dereference the
    // dictionary.
    ASSERT_TRUE(shipped.dictionary);
    EXPECT_EQ(shipped.dictionary->at("autoStart"), PlistValue(false));
    EXPECT_EQ(shipped.dictionary->at("enableLogging"), PlistValue(false));
}

TEST(CustomerSettings, UserCopyIsSeededOnceFromTheShippedFile) {
    TempDir dir;
    // Neither parent folder exists yet, so seeding has to create both before it copies.
    const auto user = dir.path() / "config" / "vantrel-relay" / "Customer.plist";
    CustomerSettings settings(user, kShipped);
    EXPECT_EQ(settings.path(), user);
    ASSERT_TRUE(settings.seedIfMissing());
    EXPECT_EQ(readText(user), readText(kShipped));

    // The user's own copy is never replaced by the shipped one.
    ASSERT_TRUE(settings.updateInfoList(true, true));
    // Both switches are on in the user's file now and off in the shipped one, so a second copy
    // would turn isAutoStart back to false.
    ASSERT_TRUE(settings.seedIfMissing());
    EXPECT_TRUE(settings.read().isAutoStart);

    // The capture starts before the failing call, so that the message naming the absent source is
    // caught.
    vantrel::test::LogCapture log;
    CustomerSettings unshipped(dir.path() / "other.plist", dir.path() / "absent.plist");
    EXPECT_FALSE(unshipped.seedIfMissing());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.plist"));
    EXPECT_TRUE(log.contains("absent.plist"));
}

TEST(CustomerSettings, ReadGivesNoForWhatIsMissing) {
    TempDir dir;
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
    const struct {
        const char* name;
        // No value means that no file is written at all, which differs from a file with an empty
        // dictionary.
        std::optional<std::string> body;
        bool autoStart;
        bool logging;
    } cases[] = {
        {"missing", std::nullopt, false, false},
        {"empty-dict", head + "</dict></plist>", false, false},
        {"both", head + "<key>autoStart</key><true/><key>enableLogging</key><true/></dict></plist>",
         true, true},
        {"one", head + "<key>enableLogging</key><true/></dict></plist>", false, true},
        {"as-numbers",
         head +
             "<key>autoStart</key><integer>1</integer><key>enableLogging</key><integer>0</integer>"
             "</dict></plist>",
         true, false},
        {"as-text", head + "<key>autoStart</key><string>YES</string></dict></plist>", true, false},
        {"damaged", std::string("<plist><dict><key>autoStart</key><true/>"), false, false},
    };
    // A switch may be stored as a boolean, a number or a text: 1 and YES read as true, 0 as false.
    // The damaged file holds autoStart as true before it breaks off and still reads as false, so
    // nothing is taken from a list that does not parse as a whole.
    for (const auto& c : cases) {
        const auto file = dir.path() / (std::string(c.name) + ".plist");
        if (c.body) {
            writeText(file, *c.body);
        }
        const auto switches = CustomerSettings(file, kShipped).read();
        EXPECT_EQ(switches.isAutoStart, c.autoStart) << c.name;
        EXPECT_EQ(switches.isEnableLogging, c.logging) << c.name;
    }
}

TEST(CustomerSettings, UpdateInfoListWritesBooleansAndKeepsOtherKeys) {
    TempDir dir;
    const auto file = dir.path() / "Customer.plist";
    // The old switches are a number and a text on purpose: the update must change their type along
    // with their value. The other keys cover a text, a number and nested containers, which must
    // come back equal.
    PlistValue::Dictionary original{
        {"autoStart", 1},
        {"enableLogging", "NO"},
        {"serverAddress", "https://example.org/relay"},
        {"retries", 3},
        {"nested", PlistValue(PlistValue::Dictionary{{"a", PlistValue::Array{true, 2.5}}})},
    };
    // The writer returns something that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(vantrel::writePropertyListFile(file, original));

    CustomerSettings settings(file, kShipped);
    ASSERT_TRUE(settings.updateInfoList(false, true));
    const auto written = vantrel::readPropertyListFile(file);
    ASSERT_TRUE(written.dictionary);
    auto expected = original;
    expected.insert_or_assign("autoStart", PlistValue(false));
    expected.insert_or_assign("enableLogging", PlistValue(true));
    EXPECT_EQ(*written.dictionary, expected);
    // Comparing dictionaries cannot show the layout, so the raw text is searched for the key, a
    // line break, one tab and the boolean element.
    EXPECT_NE(readText(file).find("<key>enableLogging</key>\n\t<true/>"), std::string::npos);
}

TEST(CustomerSettings, UpdateInfoListWritesNothingOverAnUnreadableFile) {
    TempDir dir;
    vantrel::test::LogCapture log;
    const auto missing = dir.path() / "missing.plist";
    // An update does not create the file; that is left to seedIfMissing.
    EXPECT_FALSE(CustomerSettings(missing, kShipped).updateInfoList(true, true));
    EXPECT_FALSE(std::filesystem::exists(missing));

    const auto damaged = dir.path() / "damaged.plist";
    writeText(damaged, "<plist><dict>");
    EXPECT_FALSE(CustomerSettings(damaged, kShipped).updateInfoList(true, true));
    EXPECT_EQ(readText(damaged), "<plist><dict>");
    EXPECT_TRUE(log.contains("not rewritten"));
}

} // namespace
} // namespace relay
