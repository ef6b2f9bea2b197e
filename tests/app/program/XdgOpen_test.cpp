#include "program/XdgOpen.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace relay {
namespace {

/// Puts a recording `xdg-open` first on PATH for the life of the object.
class FakeXdgOpen {
public:
    FakeXdgOpen() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        const auto script = dir_.path() / "xdg-open";
        vantrel::test::writeText(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                             (dir_.path() / "opened").string() + "\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
    }
    ~FakeXdgOpen() { ::setenv("PATH", oldPath_.c_str(), 1); }

    /// What was opened, one address a line, once `lines` have arrived (or after 10 s).
    std::string opened(std::size_t lines) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            text = vantrel::test::readText(dir_.path() / "opened");
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    vantrel::test::TempDir dir_;
    std::string oldPath_;
};

TEST(XdgOpen, PassesTheAddressAsOneArgumentWithoutAShell) {
    FakeXdgOpen fake;
    XdgOpen opener;
    const std::string hostile =
        "https://x.example.org/$(touch " + (fake.dir() / "pwned").string() + ");a b'c\"";
    EXPECT_TRUE(opener.openUrl("https://u.example.org/updates/F/1.2.4/v_1.2.4.zip"));
    EXPECT_TRUE(opener.openUrl(hostile));
    // The two openers run side by side: either may write its line first.
    const std::string opened = fake.opened(2);
    const std::string first = "https://u.example.org/updates/F/1.2.4/v_1.2.4.zip\n";
    EXPECT_TRUE(opened == first + hostile + "\n" || opened == hostile + "\n" + first) << opened;
    EXPECT_FALSE(std::filesystem::exists(fake.dir() / "pwned"));
}

TEST(XdgOpen, NoOpenerIsReportedAsAFailure) {
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    vantrel::test::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    XdgOpen opener;
    EXPECT_FALSE(opener.openUrl("https://example.org/"));
    ::setenv("PATH", oldPath.c_str(), 1);
}

} // namespace
} // namespace relay
