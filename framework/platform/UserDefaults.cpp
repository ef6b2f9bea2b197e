/*
 * Serves typed settings from a dictionary in memory that is filled from a property list at
 * construction and written back by synchronize(). The typed getters go through objectForKey(),
 * which copies the value out under mutex_, and convert the copy unlocked; the typed setters end in
 * setObjectForKey(), which raises generation_. synchronize() compares that count with the last one
 * written to tell whether there is anything to save. The process-wide store is built on first use,
 * after which its path is fixed.
 */
#include "platform/UserDefaults.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/NumberFormat.h"
#include "platform/NumberParse.h"
#include "platform/XdgDirectories.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace vantrel {
namespace {

std::string describe(const std::error_code& error) {
    return error.message();
}

// Reads a number out of the types that can hold one: true counts as 1.0 and a text is parsed from
// its start. Other types give nullopt.
std::optional<double> numberValue(const PlistValue& value) {
    if (const auto* i = value.get<std::int64_t>()) {
        return static_cast<double>(*i);
    }
    if (const auto* d = value.get<double>()) {
        return *d;
    }
    if (const auto* b = value.get<bool>()) {
        return *b ? 1.0 : 0.0;
    }
    if (const auto* s = value.get<std::string>()) {
        return parseNumber<double>(*s, NumberExtent::Leading);
    }
    return std::nullopt;
}

struct StandardState {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
    std::unique_ptr<UserDefaults> defaults;
};

StandardState& standardState() {
    // Leaked on purpose: threads may still read settings while static destructors run.
    static auto* state = new StandardState; // NOLINT
    return *state;
}

} // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    load();
}

std::filesystem::path UserDefaults::defaultPath() {
    return configHome() / "vantrel-relay" / "defaults.plist";
}

void UserDefaults::load() {
    PlistReadResult result = readPropertyListFile(file_);
    if (result.dictionary) {
        values_ = std::move(*result.dictionary);
        return;
    }
    if (result.error == std::errc::no_such_file_or_directory) {
        log("User defaults " + file_.string() + " not found; starting with empty defaults");
        return;
    }
    // The file could not be read, which says nothing about its content, so it stays in place; only
    // errors of the property-list category go on to the renaming.
    if (result.error.category() != plistErrorCategory()) {
        log("User defaults " + file_.string() + " could not be read (" + describe(result.error) +
            "); starting with empty defaults");
        return;
    }
    // The bytes are there but make no store: keep them for the user instead of letting the
    // next synchronize replace them.
    const std::filesystem::path aside = corruptAsideName(file_);
    std::error_code ec;
    std::filesystem::rename(file_, aside, ec);
    if (ec) {
        log("User defaults " + file_.string() + " is damaged (" + describe(result.error) +
            ") and could not be moved aside (" + describe(ec) +
            "); starting with empty defaults, the next save replaces it");
        return;
    }
    log("User defaults " + file_.string() + " is damaged (" + describe(result.error) +
        "); kept as " + aside.string() + ", starting with empty defaults");
}

std::optional<PlistValue> UserDefaults::objectForKey(std::string_view key) const {
    std::lock_guard guard(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool UserDefaults::boolForKey(std::string_view key) const {
    const auto value = objectForKey(key);
    return value && plistBoolValue(*value);
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    const auto value = objectForKey(key);
    if (!value) {
        return std::nullopt;
    }
    if (const auto* s = value->get<std::string>()) {
        return *s;
    }
    if (const auto* i = value->get<std::int64_t>()) {
        return formatInt(*i);
    }
    if (const auto* d = value->get<double>()) {
        // Without a format to_chars writes the shortest text that reads back as the same double,
        // such as 0.1. That takes at most 24 characters, so the buffer suffices and the error code
        // needs no check.
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *d);
        return std::string(buffer, result.ptr);
    }
    return std::nullopt;
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
    const auto value = objectForKey(key);
    if (!value) {
        return 0;
    }
    // Returned as it is, since a detour through double would round integers beyond 2^53.
    if (const auto* i = value->get<std::int64_t>()) {
        return *i;
    }
    const auto number = numberValue(*value);
    // Keeps the cast below defined, as a NaN, an infinity or a double outside the 64-bit range has
    // no such integer. 9.2e18 lies just under 2^63, about 9.223e18. The cast cuts toward zero, so
    // -2.7 gives -2.
    if (!number || !std::isfinite(*number) || std::fabs(*number) >= 9.2e18) {
        return 0;
    }
    return static_cast<std::int64_t>(*number);
}

double UserDefaults::doubleForKey(std::string_view key) const {
    const auto value = objectForKey(key);
    if (!value) {
        return 0;
    }
    return numberValue(*value).value_or(0.0);
}

void UserDefaults::setObjectForKey(PlistValue value, std::string_view key) {
    std::lock_guard guard(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
    ++generation_;
}

void UserDefaults::setBoolForKey(bool value, std::string_view key) {
    setObjectForKey(PlistValue(value), key);
}

void UserDefaults::setIntegerForKey(std::int64_t value, std::string_view key) {
    setObjectForKey(PlistValue(value), key);
}

void UserDefaults::setDoubleForKey(double value, std::string_view key) {
    setObjectForKey(PlistValue(value), key);
}

void UserDefaults::removeObjectForKey(std::string_view key) {
    std::lock_guard guard(mutex_);
    const auto it = values_.find(key);
    // Removing an absent key does not count as a change and so causes no write.
    if (it != values_.end()) {
        values_.erase(it);
        ++generation_;
    }
}

bool UserDefaults::synchronize() {
    // Taken before mutex_ and held through the write, so two callers cannot put an older snapshot
    // over a newer one. mutex_ is held just for the copy, so getters and setters do not wait for
    // the disk.
    std::lock_guard writing(writeMutex_);
    PlistValue::Dictionary snapshot;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(mutex_);
        if (generation_ == writtenGeneration_) {
            return true;
        }
        snapshot = values_;
        generation = generation_;
    }
    const std::error_code error = writePropertyListFile(file_, snapshot);
    if (error) {
        log("User defaults could not be saved to " + file_.string() + ": " + describe(error));
        return false;
    }
    // Records the count that went with the snapshot, not the current one: if a setter raises it
    // from 5 to 6 during the write, 5 is stored here and the next call saves again. A failed write
    // leaves the old count, so the next call retries.
    writtenGeneration_ = generation;
    return true;
}

bool setStandardUserDefaultsPath(std::filesystem::path file) {
    StandardState& state = standardState();
    std::lock_guard guard(state.mutex);
    if (state.defaults) {
        return false;
    }
    state.path = std::move(file);
    return true;
}

UserDefaults& standardUserDefaults() {
    StandardState& state = standardState();
    std::lock_guard guard(state.mutex);
    if (!state.defaults) {
        state.defaults =
            std::make_unique<UserDefaults>(state.path.value_or(UserDefaults::defaultPath()));
    }
    return *state.defaults;
}

} // namespace vantrel
