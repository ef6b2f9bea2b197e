/*
 * Checks how version strings are ordered and how the guard uses a version stamp kept in the
 * settings. The guard compares the running version with the stored defaultVersion and reports what
 * it found or did. Its test takes one store through the outcomes in turn, so each step relies on
 * the stamp the previous one left.
 */
#include "update/VersionCompare.h"

#include "platform/UserDefaults.h"
#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

// The 23-digit runs do not fit a 64-bit integer yet must still differ by their last digit. Leading
// zeros do not count, so 1.01 equals 1.1, but a text that merely goes on ranks higher: 1.0 is
// below 1.0.0.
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

TEST(VersionCompare, GuardRecordsTheFirstVersionStopsOlderOnesAndRepairsADamagedStamp) {
    using Kind = VersionGuardOutcome::Kind;
    vantrel::relayworld::TempDir dir;
    const auto file = dir.path() / "defaults.plist";
    vantrel::UserDefaults defaults(file);

    EXPECT_EQ(applyVersionGuard(defaults, "2.9").kind, Kind::Recorded);
    EXPECT_EQ(defaults.stringForKey("defaultVersion"), "2.9");
    // A second store opened on the same file shows that the stamp was written out, not just held
    // in memory.
    EXPECT_EQ(vantrel::UserDefaults(file).stringForKey("defaultVersion"), "2.9");

    EXPECT_EQ(applyVersionGuard(defaults, "2.9").kind, Kind::Accepted);
    EXPECT_EQ(applyVersionGuard(defaults, "2.10").kind, Kind::Accepted);
    // The stamp is still 2.9 after 2.10 was accepted, so 2.8 is the older side here; Newer
    // describes the stored version.
    const auto newer = applyVersionGuard(defaults, "2.8");
    EXPECT_EQ(newer.kind, Kind::Newer);
    EXPECT_EQ(newer.stored, "2.9");
    // The first-run version never moves.
    EXPECT_EQ(defaults.stringForKey("defaultVersion"), "2.9");

    // A stamp that is no version is replaced with the running one; other keys stay.
    for (const char* damaged : {"zz.top", "", "1..2", ".1", "0.9.beta"}) {
        SCOPED_TRACE(damaged);
        defaults.setObjectForKey(vantrel::PlistValue(std::string(damaged)), "defaultVersion");
        defaults.setObjectForKey(vantrel::PlistValue(std::string("4242")), "keptKey");
        const auto repaired = applyVersionGuard(defaults, "1.0.0");
        EXPECT_EQ(repaired.kind, Kind::Repaired);
        // The outcome carries the text that was replaced, even when it was empty.
        EXPECT_EQ(repaired.stored, damaged);
        EXPECT_EQ(vantrel::UserDefaults(file).stringForKey("defaultVersion"), "1.0.0");
        EXPECT_EQ(vantrel::UserDefaults(file).stringForKey("keptKey"), "4242");
    }
    // A suffix after a digit is fine, as in 0.9.5beta, whereas 0.9.beta above counts as damaged.
    for (const char* version : {"2.0", "1.2.3-rc1", "10", "0.9.5beta"}) {
        EXPECT_TRUE(isVersionText(version)) << version;
    }
}

} // namespace
} // namespace relay
