/*
 * Builds the notification registration dictionary from the shipped resources and checks that its
 * lists fit together: the default names are the full list less two, and each name has a readable
 * text. A second build over an empty resource folder shows that the names do not depend on the
 * texts.
 */
#include "program/NotificationRegistration.h"

#include "program/Resources.h"
#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

using vantrel::PlistValue;
using vantrel::relayworld::TempDir;

// Both dereferences rely on the type: the value must be an array and its items texts, since get
// gives a null pointer for another type.
std::vector<std::string> texts(const PlistValue& array) {
    std::vector<std::string> result;
    for (const auto& item : *array.get<PlistValue::Array>()) {
        result.push_back(*item.get<std::string>());
    }
    return result;
}

TEST(NotificationRegistration, DictionaryNamesAllNineteenAndSeventeenDefaults) {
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
    // Erasing two of the 19 names leaves 17 in their old order, so this comparison checks the
    // order of the defaults too.
    std::vector<std::string> expected = all;
    std::erase(expected, "Sync started");
    std::erase(expected, "Sync finished");
    EXPECT_EQ(defaults, expected);

    const auto* names = dictionary.at("HumanReadableNames").get<PlistValue::Dictionary>();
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
    // Held in a variable because the loop refers to its inside; a temporary would be gone before
    // the first pass.
    const auto untranslated = registrationDictionaryFromDelegate(Resources(bare.path()));
    for (const auto& [name, text] :
         *untranslated.at("HumanReadableNames").get<PlistValue::Dictionary>()) {
        EXPECT_EQ(text, PlistValue("")) << name;
    }
}

} // namespace
} // namespace relay
