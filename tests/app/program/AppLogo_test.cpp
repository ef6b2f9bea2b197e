/*
 * Checks when the logo is read from disk: a failed lookup is tried afresh on the next call, while
 * bytes once loaded are handed out again whatever happens to the file.
 */
#include "program/AppLogo.h"

#include "program/Resources.h"
#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace relay {
namespace {

using vantrel::relayworld::TempDir;

TEST(AppLogo, AppLogoIsReadOnceAndLookedForAgainWhileMissing) {
    TempDir dir;
    const Resources resources(dir.path());
    AppLogo logo(resources);
    EXPECT_EQ(logo.get(), nullptr);

    std::filesystem::create_directory(dir.path() / "icons");
    std::ofstream(dir.path() / "icons" / "icon.png", std::ios::binary) << "PNG1";
    const auto first = logo.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->begin(), first->end()), "PNG1");

    std::ofstream(dir.path() / "icons" / "icon.png", std::ios::binary) << "PNG2-changed";
    EXPECT_EQ(logo.get(), first) << "cached";

    const auto shipped = AppLogo(Resources(VANTREL_RESOURCE_DIR)).get();
    ASSERT_NE(shipped, nullptr);
    ASSERT_GT(shipped->size(), 8u);
    // PNG data starts with a byte outside ASCII before the letters, so the compare takes bytes 1
    // to 3.
    EXPECT_EQ(std::string(shipped->begin() + 1, shipped->begin() + 4), "PNG");
}

} // namespace
} // namespace relay
