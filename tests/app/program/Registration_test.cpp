/*
 * Checks three things a notification registration rests on: the dictionary of names and texts, the
 * cached application logo and the version rule for rate limiting. The dictionary and logo tests
 * use the shipped resources as well as a temporary directory, where files are absent or change
 * between calls.
 */
#include "program/Registration.h"

#include "program/Resources.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace relay {
namespace {

using vantrel::PlistValue;
using vantrel::test::TempDir;

// Unpacks an array of strings for comparison. A value of another kind is not handled, as both get
// results are dereferenced unchecked.
std::vector<std::string> texts(const PlistValue& array) {
    std::vector<std::string> result;
    for (const auto& item : *array.get<PlistValue::Array>()) {
        result.push_back(*item.get<std::string>());
    }
    return result;
}

TEST(Registration, DictionaryNamesAllNineteenAndSeventeenDefaults) {
    const Resources resources(VANTREL_RESOURCE_DIR);
    const auto dictionary = registrationDictionaryFromDelegate(resources);
    ASSERT_EQ(dictionary.size(), 4u);
    EXPECT_EQ(dictionary.at("ApplicationName"), PlistValue(kRegistrationApplicationName));

    const auto all = texts(dictionary.at("AllNotifications"));
    ASSERT_EQ(all.size(), 19u);
    EXPECT_EQ(all.front(), "USB Device Connected");
    EXPECT_EQ(all[7], kPostedNotificationName);
    EXPECT_EQ(all.back(), "Switched to UPS Power");

    const auto defaults = texts(dictionary.at("DefaultNotifications"));
    ASSERT_EQ(defaults.size(), 17u);
    // The defaults are all names but the two sync ones, 19 - 2 = 17, in the same order.
    std::vector<std::string> expected = all;
    std::erase(expected, "Sync started");
    std::erase(expected, "Sync finished");
    EXPECT_EQ(defaults, expected);

    const auto* names = dictionary.at("HumanReadableNames").get<PlistValue::Dictionary>();
    // The pointer is null if the value is not a dictionary, so this must stop the test before
    // names is used.
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->size(), 19u);
    for (const auto& name : all) {
        const auto* text = names->at(name).get<std::string>();
        ASSERT_NE(text, nullptr) << name;
        EXPECT_EQ(*text, resources.localizedString(name));
        EXPECT_FALSE(text->empty()) << name << " has an English text";
    }

    // Without texts every human-readable name is the empty text, the names stay.
    TempDir bare;
    const auto untranslated = registrationDictionaryFromDelegate(Resources(bare.path()));
    for (const auto& [name, text] :
         *untranslated.at("HumanReadableNames").get<PlistValue::Dictionary>()) {
        EXPECT_EQ(text, PlistValue("")) << name;
    }
}

TEST(Registration, AppLogoIsReadOnceAndLookedForAgainWhileMissing) {
    TempDir dir;
    const Resources resources(dir.path());
    AppLogo logo(resources);
    // This first call finds no icon. The miss must not be cached, or the next call could not see
    // the file created below.
    EXPECT_EQ(logo.get(), nullptr);

    std::filesystem::create_directory(dir.path() / "icons");
    std::ofstream(dir.path() / "icons" / "icon.png", std::ios::binary) << "PNG1";
    const auto first = logo.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->begin(), first->end()), "PNG1");

    std::ofstream(dir.path() / "icons" / "icon.png", std::ios::binary) << "PNG2-changed";
    // Compares pointers, not bytes: the same object must come back although the file on disk now
    // differs.
    EXPECT_EQ(logo.get(), first) << "cached";

    const auto shipped = AppLogo(Resources(VANTREL_RESOURCE_DIR)).get();
    ASSERT_NE(shipped, nullptr);
    // Guards the iterator arithmetic below against a file too short for it.
    ASSERT_GT(shipped->size(), 8u);
    // A PNG file has the letters PNG in its second to fourth bytes, after one non-text byte.
    EXPECT_EQ(std::string(shipped->begin() + 1, shipped->begin() + 4), "PNG");
}

// The text needs "10.7." including the last point, wherever it stands: "110.7.1" holds it from the
// second character, "10.7" lacks the point.
TEST(Registration, RateLimitOnlyWhereTheVersionHoldsTenSevenAndAPoint) {
    const struct {
        const char* version;
        bool expected;
    } cases[] = {
        {"Version 10.7.5 (Build 11G63)", true},
        {"10.7.", true},
        {"Version 10.7 (Build 11A511)", false},
        {"10.7", false},
        {"Version 10.8.2", false},
        {"Linux 6.1.0-13-amd64 #1 SMP", false},
        {"110.7.1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needCheckNotifier(std::string_view(c.version)), c.expected) << c.version;
    }
    EXPECT_FALSE(operatingSystemVersionString().empty());
}

} // namespace
} // namespace relay
