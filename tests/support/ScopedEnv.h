#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vantrel::test {

/// Sets (or, with nullopt, unsets) one environment variable and restores it on destruction.
/// Only for tests whose process runs no other thread that reads the environment meanwhile.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            saved_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(saved_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;                 ///< the variable
    std::optional<std::string> saved_; ///< its value before
};

} // namespace vantrel::test
