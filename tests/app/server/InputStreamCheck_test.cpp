/*
 * Feeds literal client texts to checkInputStream and compares the flags it returns with those
 * listed in two tables. The first table covers what makes a text a configuration, how its raw and
 * format values are read, and which log lines result. The second covers line mode and whether the
 * object could be read. Rows share no state, so a row can be added or moved without touching the
 * others.
 */
#include "server/InputStreamCheck.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay {
namespace {

struct HandshakeCase {
    const char* name;
    std::string text;
    // Expected isConfiguration. It depends on both key names occurring somewhere in the text, not
    // on readable JSON: the row without a brace is still true.
    bool result;
    // Read leniently: 2, 0.5 and "  -007" count as on, while 0, "no", null and an array count as
    // off.
    bool raw;
    // True just for the exact string "Json"; "json" and the number 1 give false.
    bool json;
};

// The object runs from the first opening brace to the first closing one. In the nested row the cut
// text is {"enableRawOutput": true, "x": {"y": 1}, which lacks a brace, so both flags stay false
// although the raw value before the cut is true.
const std::vector<HandshakeCase> kHandshakeCases = {
    {"raw on and Json with CR LF",
     R"({"enableRawOutput": true, "format": "Json"})"
     "\r\n",
     true, true, true},
    {"raw off", R"({"enableRawOutput": false, "format": "Json"})", true, false, true},
    {"format only", R"({"format": "Json"})", false, false, false},
    {"raw key only", R"({"enableRawOutput": true})", false, false, false},
    {"lower-case json", R"({"enableRawOutput": true, "format": "json"})", true, true, false},
    {"raw as string true", R"({"enableRawOutput": "true", "format": "Json"})", true, true, true},
    {"raw as 1", R"({"enableRawOutput": 1, "format": "Json"})", true, true, true},
    {"raw as 2", R"({"enableRawOutput": 2, "format": "Json"})", true, true, true},
    {"raw as 0.5", R"({"enableRawOutput": 0.5, "format": "Json"})", true, true, true},
    {"raw as 0", R"({"enableRawOutput": 0, "format": "Json"})", true, false, true},
    {"raw as string no", R"({"enableRawOutput": "no", "format": "Json"})", true, false, true},
    {"raw as padded signed string", R"({"enableRawOutput": "  -007", "format": "Json"})", true,
     true, true},
    {"raw null", R"({"enableRawOutput": null, "format": "Json"})", true, false, true},
    {"raw array", R"({"enableRawOutput": [true], "format": "Json"})", true, false, true},
    {"format a number", R"({"enableRawOutput": true, "format": 1})", true, true, false},
    {"two objects, first counts",
     R"({"enableRawOutput": false, "format": "Text"}{"enableRawOutput": true, "format": "Json"})",
     true, false, false},
    {"text before the object", R"(hello {"enableRawOutput": true, "format": "Json"})", true, true,
     true},
    {"key names only inside strings", R"({"a": "enableRawOutput", "b": "format"})", true, false,
     false},
    {"nested object is cut and unreadable",
     R"({"enableRawOutput": true, "x": {"y": 1}, "format": "Json"})", true, false, false},
    {"extra members ignored", R"({"appName": "x", "enableRawOutput": true, "format": "Json"})",
     true, true, true},
    {"no brace at all", "enableRawOutput format", true, false, false},
    {"closing brace before the first opening", R"(} {"enableRawOutput": true, "format": "Json"})",
     true, false, false},
    {"opening brace never closed", R"({"enableRawOutput": true, "format": "Json")", true, false,
     false},
    {"empty line", "\r\n", false, false, false},
};

TEST(CheckInputStream, FollowsTheHandshakeRules) {
    for (const auto& c : kHandshakeCases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row and before the call, so the lines compared below come from this
        // row's check alone.
        vantrel::test::LogCapture log;
        const auto check = checkInputStream(c.text);
        EXPECT_EQ(check.isConfiguration, c.result);
        if (c.result) {
            EXPECT_EQ(check.rawEnabled, c.raw);
            EXPECT_EQ(check.isFormatJson, c.json);
            // Comparing the whole list also fixes the order, raw before format, and fails on an
            // extra line. The spellings "Yes" and "NO" are matched as they stand.
            EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                       c.raw ? "rawEnabled:Yes" : "rawEnabled:NO",
                                       c.json ? "is Format Json:Yes" : "is Format Json:NO"}));
        } else {
            EXPECT_FALSE(check.rawEnabled) << "nothing is read from a non-configuration";
            EXPECT_FALSE(check.isFormatJson);
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

// Line mode is new, so only the JSON value true turns it on; the readings that enableRawOutput
// allows (numbers, strings) leave it off, and so does an object the relay cannot read.
TEST(CheckInputStream, LineModeOnlyForJsonTrue) {
    struct Case {
        const char* name;
        std::string text;
        bool configuration;
        bool lines;
        // Differs from configuration when the key names are present but the object can't be
        // parsed, as with the value tru. Without format it is false even for well-formed JSON.
        bool objectRead;
    };
    // The second row puts lineDelimited first and turns raw output off, showing that line mode
    // depends on neither key order nor raw output.
    const std::vector<Case> cases = {
        {"true", R"({"enableRawOutput": true, "format": "Json", "lineDelimited": true})", true,
         true, true},
        {"true first", R"({"lineDelimited":true,"format":"Json","enableRawOutput":false})", true,
         true, true},
        {"false", R"({"enableRawOutput": true, "format": "Json", "lineDelimited": false})", true,
         false, true},
        {"string true", R"({"enableRawOutput": true, "format": "Json", "lineDelimited": "true"})",
         true, false, true},
        {"number 1", R"({"enableRawOutput": true, "format": "Json", "lineDelimited": 1})", true,
         false, true},
        {"null", R"({"enableRawOutput": true, "format": "Json", "lineDelimited": null})", true,
         false, true},
        {"absent", R"({"enableRawOutput": true, "format": "Json"})", true, false, true},
        {"without format", R"({"enableRawOutput": true, "lineDelimited": true})", false, false,
         false},
        {"object unreadable",
         R"({"enableRawOutput": true, "format": "Json", "lineDelimited": tru})", true, false,
         false},
        {"no object", "enableRawOutput format lineDelimited", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = checkInputStream(c.text);
        // All three flags are compared even for a non-configuration, where they must be false.
        EXPECT_EQ(check.isConfiguration, c.configuration);
        EXPECT_EQ(check.lineDelimited, c.lines);
        EXPECT_EQ(check.objectRead, c.objectRead);
    }
}

} // namespace
} // namespace relay
