/*
 * Checks that an address reaches the opener program unchanged, and that a missing opener is
 * reported as failure. A fake opener records each address as one line.
 */
#include "program/XdgOpen.h"

#include "relayworld/TempDir.h"
#include "support/FakeXdgOpen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace relay {
namespace {

using vantrel::test::FakeXdgOpen;

TEST(XdgOpen, PassesTheAddressAsOneArgumentWithoutAShell) {
    FakeXdgOpen fake;
    XdgOpen opener;
    // A shell would run the touch command and create the file "pwned"; its absence, together with
    // the address arriving whole, shows that none was involved.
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
    // An empty folder as the whole PATH leaves no opener to find.
    vantrel::relayworld::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    XdgOpen opener;
    EXPECT_FALSE(opener.openUrl("https://example.org/"));
    ::setenv("PATH", oldPath.c_str(), 1);
}

} // namespace
} // namespace relay
