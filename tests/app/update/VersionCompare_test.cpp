#include "update/VersionCompare.h"

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(VersionCompare, DigitRunsCompareAsNumbers) {
    using O = std::strong_ordering;
    const struct {
        const char* left;
        const char* right;
        O expected;
    } cases[] = {
        {"2.10", "2.9", O::greater},
        {"2.9", "2.10", O::less},
        {"1.0.0", "1.0.0", O::equal},
        {"1.01", "1.1", O::equal},
        {"1.0", "1.0.0", O::less},
        {"1.2.3", "1.2.4", O::less},
        {"10", "9", O::greater},
        {"1.2a", "1.2b", O::less},
        {"1.2", "1.2a", O::less},
        {"", "0", O::less},
        {"", "", O::equal},
        {"99999999999999999999999.1", "99999999999999999999998.9", O::greater},
        {"v2", "v10", O::less},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersionNumeric(c.left, c.right), c.expected)
            << c.left << " vs " << c.right;
    }
}

TEST(VersionCompare, GuardRecordsTheFirstVersionAndStopsOlderOnes) {
    vantrel::test::TempDir dir;
    const auto file = dir.path() / "defaults.plist";
    vantrel::UserDefaults defaults(file);

    EXPECT_TRUE(applyVersionGuard(defaults, "2.9"));
    EXPECT_EQ(defaults.stringForKey("defaultVersion"), "2.9");
    EXPECT_EQ(vantrel::UserDefaults(file).stringForKey("defaultVersion"), "2.9");

    EXPECT_TRUE(applyVersionGuard(defaults, "2.9"));
    EXPECT_TRUE(applyVersionGuard(defaults, "2.10"));
    EXPECT_FALSE(applyVersionGuard(defaults, "2.8"));
    // The first-run version never moves.
    EXPECT_EQ(defaults.stringForKey("defaultVersion"), "2.9");
}

} // namespace
} // namespace relay
