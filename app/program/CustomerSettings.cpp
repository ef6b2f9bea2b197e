/*
 * Keeps a user's property list with two switches, starting as a copy of a shipped file. The object
 * holds two paths and no file content, so reads and updates go back to disk and see what is there
 * at that moment. A damaged file has to be set aside before seeding, because seeding leaves
 * whatever already exists at the user's path. Reading falls back to both switches off, while
 * updating refuses to write over a file it could not parse.
 */
#include "program/CustomerSettings.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/XdgDirectories.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace relay {
namespace {

// A missing key counts as false, the same answer as a switch that is off.
bool boolEntry(const vantrel::PlistValue::Dictionary& dictionary, const char* key) {
    const auto it = dictionary.find(key);
    return it != dictionary.end() && vantrel::plistBoolValue(it->second);
}

} // namespace

CustomerSettings::CustomerSettings(std::filesystem::path userFile,
                                   std::filesystem::path shippedFile)
    : userFile_(std::move(userFile)), shippedFile_(std::move(shippedFile)) {}

std::filesystem::path CustomerSettings::defaultUserPath() {
    return vantrel::configHome() / "vantrel-relay" / "Customer.plist";
}

bool CustomerSettings::seedIfMissing() const {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link at this path counts as present
    // and is not replaced.
    if (std::filesystem::exists(std::filesystem::symlink_status(userFile_, ec))) {
        return true;
    }
    std::ifstream in(shippedFile_, std::ios::binary);
    if (!in) {
        vantrel::log("Customer settings " + shippedFile_.string() +
                     " not found; both switches start off");
        return false;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::error_code error = vantrel::writeFileAtomically(userFile_, bytes);
    if (error) {
        vantrel::log("Customer settings could not be copied to " + userFile_.string() + ": " +
                     error.message());
        return false;
    }
    return true;
}

bool CustomerSettings::setAsideIfDamaged() const {
    const auto result = vantrel::readPropertyListFile(userFile_);
    // Damage means the content or kind of file is wrong. Other errors, such as a missing file or
    // denied permission, say nothing about the content, so the file stays where it is.
    const bool damaged =
        !result.dictionary &&
        (result.error.category() == vantrel::plistErrorCategory() ||
         result.error == std::errc::is_a_directory || result.error == std::errc::invalid_argument);
    if (!damaged) {
        return false;
    }
    const auto aside = vantrel::corruptAsideName(userFile_);
    std::error_code ec;
    // The rename frees the user's path, without which seedIfMissing would return early and copy
    // nothing.
    std::filesystem::rename(userFile_, aside, ec);
    if (ec) {
        vantrel::log(vantrel::LogLevel::Warning, "Customer settings " + userFile_.string() +
                                                     " is damaged (" + result.error.message() +
                                                     ") and could not be moved aside (" +
                                                     ec.message() + ")");
        return false;
    }
    vantrel::log(vantrel::LogLevel::Warning,
                 "Customer settings " + userFile_.string() + " is damaged (" +
                     result.error.message() + "); kept as " + aside.string() +
                     ", a new one is made from the shipped file with the switches last set");
    return true;
}

CustomerSettings::Switches CustomerSettings::read() const {
    const auto result = vantrel::readPropertyListFile(userFile_);
    if (!result.dictionary) {
        return {};
    }
    // The values fill Switches by position, so their order must follow the order of its fields.
    return {boolEntry(*result.dictionary, "autoStart"),
            boolEntry(*result.dictionary, "enableLogging")};
}

bool CustomerSettings::updateInfoList(bool isAutoStart, bool isEnableLogging) const {
    auto result = vantrel::readPropertyListFile(userFile_);
    if (!result.dictionary) {
        vantrel::log("Customer settings " + userFile_.string() + " could not be read (" +
                     result.error.message() + "); not rewritten");
        return false;
    }
    // Changing the dictionary just read, rather than building a new one, is what carries the other
    // keys over to the rewritten file.
    auto& dictionary = *result.dictionary;
    dictionary.insert_or_assign("autoStart", vantrel::PlistValue(isAutoStart));
    dictionary.insert_or_assign("enableLogging", vantrel::PlistValue(isEnableLogging));
    const std::error_code error = vantrel::writePropertyListFile(userFile_, dictionary);
    if (error) {
        vantrel::log("Customer settings could not be written to " + userFile_.string() + ": " +
                     error.message());
        return false;
    }
    return true;
}

} // namespace relay
