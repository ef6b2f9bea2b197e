/*
 * Builds the dictionary that announces the relay's notification names, their readable texts and
 * which of them are on by default.
 */
#include "program/NotificationRegistration.h"

#include "program/Resources.h"

namespace relay {

vantrel::PlistValue::Dictionary registrationDictionaryFromDelegate(const Resources& resources) {
    vantrel::PlistValue::Dictionary humanReadable;
    vantrel::PlistValue::Array all;
    vantrel::PlistValue::Array defaults;
    // One pass fills all three collections, so the arrays keep the order of kNotificationNames and
    // each name has a readable text.
    for (const auto name : kNotificationNames) {
        humanReadable.insert_or_assign(std::string(name),
                                       vantrel::PlistValue(resources.localizedString(name)));
        all.emplace_back(std::string(name));
        // The two sync names are left out of the defaults but stay in the full list, so they are
        // registered without being on from the start. The comparison is exact, including case.
        if (name != "Sync started" && name != "Sync finished") {
            defaults.emplace_back(std::string(name));
        }
    }
    vantrel::PlistValue::Dictionary dictionary;
    dictionary.insert_or_assign("ApplicationName",
                                vantrel::PlistValue(kRegistrationApplicationName));
    dictionary.insert_or_assign("AllNotifications", vantrel::PlistValue(std::move(all)));
    dictionary.insert_or_assign("DefaultNotifications", vantrel::PlistValue(std::move(defaults)));
    dictionary.insert_or_assign("HumanReadableNames",
                                vantrel::PlistValue(std::move(humanReadable)));
    return dictionary;
}

} // namespace relay
