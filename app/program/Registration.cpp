/*
 * Supplies what the relay needs to register for notifications: the name dictionary, the icon bytes
 * and a check on the system version. The dictionary is built on each call, while the icon is kept
 * in memory after its first successful read.
 */
#include "program/Registration.h"

#include "program/Resources.h"
#include "platform/Log.h"

#include <fstream>
#include <iterator>
#include <sys/utsname.h>

namespace relay {

vantrel::PlistValue::Dictionary registrationDictionaryFromDelegate(const Resources& resources) {
    vantrel::PlistValue::Dictionary humanReadable;
    vantrel::PlistValue::Array all;
    vantrel::PlistValue::Array defaults;
    for (const auto name : kNotificationNames) {
        humanReadable.insert_or_assign(std::string(name),
                                       vantrel::PlistValue(resources.localizedString(name)));
        all.emplace_back(std::string(name));
        // With the 19 names of kNotificationNames, this leaves 17 in the defaults.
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

std::shared_ptr<const std::vector<std::uint8_t>> AppLogo::get() {
    // The lock is held during the file read as well, so threads asking at the same time do not
    // load the icon twice.
    std::lock_guard guard(mutex_);
    if (logoData_) {
        return logoData_;
    }
    const auto path = resources_.pathForImageResource("icon");
    if (!path) {
        return nullptr;
    }
    std::ifstream in(*path, std::ios::binary);
    // logoData_ stays null on failure, so the next call tries again. An empty file, in contrast,
    // is cached as an empty vector.
    if (!in) {
        return nullptr;
    }
    auto bytes = std::make_shared<std::vector<std::uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                             std::istreambuf_iterator<char>());
    logoData_ = std::move(bytes);
    return logoData_;
}

std::shared_ptr<const std::vector<std::uint8_t>> getAppLogo() {
    // The static is created once, on the first call, and that creation is thread-safe in C++.
    static AppLogo logo(Resources::mainResources());
    return logo.get();
}

bool needCheckNotifier(std::string_view operatingSystemVersion) {
    // The trailing point matters: "10.7.5" matches, while "10.75" does not.
    return operatingSystemVersion.find("10.7.") != std::string_view::npos;
}

std::string operatingSystemVersionString() {
    struct utsname name {};
    if (::uname(&name) != 0) {
        return {};
    }
    return std::string(name.sysname) + " " + name.release + " " + name.version;
}

bool needCheckNotifier() {
    const std::string version = operatingSystemVersionString();
    vantrel::log("version :" + version);
    // If uname failed, the text is empty and the answer is false.
    return needCheckNotifier(version);
}

} // namespace relay
