/*
 * Checks that property lists keep their values through an XML file, that a failed read names its
 * cause, and how values of each kind read as a bool. Reading gives back a dictionary and an error
 * together, and the tests look at both. Files are made in a temporary folder, partly by the writer
 * under test and partly as raw text, so that damage the writer would not produce can be read too.
 */
#include "platform/PropertyList.h"

#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace vantrel {
namespace {

using vantrel::relayworld::readText;
using vantrel::relayworld::writeText;

using vantrel::relayworld::TempDir;

TEST(PropertyList, EveryTypeSurvivesAFileRoundTrip) {
    TempDir dir;
    PlistValue::Dictionary nested{{"inner", PlistValue(PlistValue::Array{1, "two", 3.5})}};
    // Values that a careless writer would change: 9007199254740993 is 2^53 + 1, which a double
    // would round to ...992, the data holds zero bytes, and the markup text needs escaping in XML.
    const PlistValue::Dictionary original{
        {"yes", true},
        {"no", false},
        {"zero", 0},
        {"negative", std::int64_t{-42}},
        {"large", std::int64_t{9'007'199'254'740'993}},
        {"real", 0.1},
        {"empty", ""},
        {"markup", "<a & b> \"quoted\" 'single'"},
        {"unicode", "Grüße, 脳波"},
        {"data", PlistData{{0x00, 0xff, 0x10, 0x00}}},
        {"date", PlistDate{600'000'000, 0}},
        {"array", PlistValue::Array{true, "x", PlistValue::Array{}}},
        {"dict", PlistValue(nested)},
        {"emptyDict", PlistValue(PlistValue::Dictionary{})},
    };
    // The folder "sub" does not exist yet, so the write has to create it.
    const auto file = dir.path() / "sub" / "round.plist";
    ASSERT_FALSE(writePropertyListFile(file, original));

    // The round trip alone would also pass with another format, so the raw text is checked for XML
    // and for a bool written as its own element.
    const std::string xml = readText(file);
    EXPECT_NE(xml.find("<?xml"), std::string::npos);
    EXPECT_NE(xml.find("<true/>"), std::string::npos);

    const auto result = readPropertyListFile(file);
    ASSERT_FALSE(result.error) << result.error.message();
    ASSERT_TRUE(result.dictionary);
    EXPECT_EQ(*result.dictionary, original);
}

TEST(PropertyList, ReadFailuresSayWhy) {
    TempDir dir;
    writeText(dir.path() / "garbage.plist", "this is not a property list");
    writeText(dir.path() / "truncated.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>");
    writeText(dir.path() / "empty.plist", "");
    writeText(dir.path() / "array.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><true/></array></plist>");
    // The length of 74 is given because the text holds a NUL, at which a plain C string would end.
    writeText(dir.path() / "nul.plist",
              std::string("<plist version=\"1.0\"><dict><key>a</key><string>x\0y</string>"
                          "</dict></plist>",
                          74));
    std::filesystem::create_directory(dir.path() / "folder.plist");

    const struct {
        const char* name;
        // A condition rather than a code, so that system errors and the list's own errors fit in
        // one column and compare with the same ==.
        std::error_condition expected;
    } cases[] = {
        {"missing.plist", std::errc::no_such_file_or_directory},
        {"garbage.plist", make_error_code(PlistError::malformed).default_error_condition()},
        {"truncated.plist", make_error_code(PlistError::malformed).default_error_condition()},
        {"empty.plist", make_error_code(PlistError::malformed).default_error_condition()},
        {"array.plist", make_error_code(PlistError::notDictionary).default_error_condition()},
        {"nul.plist", make_error_code(PlistError::malformed).default_error_condition()},
        {"folder.plist", std::errc::is_a_directory},
    };
    for (const auto& c : cases) {
        const auto result = readPropertyListFile(dir.path() / c.name);
        // Even the truncated file, which has a key before it breaks off, must yield no partial
        // dictionary.
        EXPECT_FALSE(result.dictionary) << c.name;
        EXPECT_EQ(result.error, c.expected) << c.name << ": " << result.error.message();
    }
}

TEST(PropertyList, BoolValueReadsAsThePlatformDoes) {
    // Numbers are true unless they are zero: 0.5 counts although its whole part is 0. Data and
    // arrays are false whatever they hold.
    const struct {
        PlistValue value;
        bool expected;
    } cases[] = {
        {true, true},
        {false, false},
        {1, true},
        {0, false},
        {-3, true},
        {0.0, false},
        {0.5, true},
        // Texts follow stringBoolValue, whose table has the cases.
        {"YES", true},
        {"\t-007", true},
        {"\nYES", false},
        {"maybe", false},
        {PlistData{{1}}, false},
        {PlistValue::Array{true}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plistBoolValue(c.value), c.expected) << serializePropertyListXml(c.value);
    }
}

} // namespace
} // namespace vantrel
