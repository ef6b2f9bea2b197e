#pragma once

#include "relayworld/TempDir.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace vantrel::test {

/// Puts a recording `xdg-open` first on PATH for the life of the object: each address it is
/// asked to open becomes one line of a file.
class FakeXdgOpen {
public:
    FakeXdgOpen() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        const auto script = dir_.path() / "xdg-open";
        relayworld::writeText(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                          (dir_.path() / "opened").string() + "\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
    }
    ~FakeXdgOpen() { ::setenv("PATH", oldPath_.c_str(), 1); }
    FakeXdgOpen(const FakeXdgOpen&) = delete;
    FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

    /// What was opened so far, one address a line.
    std::string opened() const { return relayworld::readText(dir_.path() / "opened"); }
    /// What was opened, once `lines` addresses have arrived (or after 10 s).
    std::string opened(std::size_t lines) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text = opened();
        while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            text = opened();
        }
        return text;
    }
    /// The folder of the fake program.
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    relayworld::TempDir dir_;
    std::string oldPath_;
};

} // namespace vantrel::test
