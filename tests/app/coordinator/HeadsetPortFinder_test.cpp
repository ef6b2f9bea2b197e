/*
 * Checks how the finder picks headset nodes out of a directory by their names, with ordinary files
 * in a temporary directory playing the devices. The finder takes one list when it is constructed,
 * while its queries read the directory again, so the tests depend on whether a file is created
 * before or after the finder. A found flag is kept beside that list: it rises once a candidate has
 * been seen and stays up until it is set back. Devices given by name and a pinned node change what
 * counts as present, and the last two tests cover these.
 */
#include "coordinator/HeadsetPortFinder.h"

#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace relay {
namespace {

using vantrel::relayworld::TempDir;

// The candidates in the order the directory lists them, as the queries must return them.
std::vector<std::string> listedCandidates(const std::filesystem::path& dir) {
    // The order of a directory iterator is unspecified, so the expected order comes from a second
    // walk over the same unchanged directory. The filter is the finder's own isCandidate, so this
    // result proves the order only; which names qualify is checked against the table.
    std::vector<std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (HeadsetPortFinder::isCandidate(entry.path().filename().string())) {
            result.push_back(entry.path().string());
        }
    }
    return result;
}

TEST(HeadsetPortFinder, NameTestsOverADeviceDirectory) {
    // A candidate starts with "tty." and has a known name somewhere after it, in exact case:
    // "tty.XKerrowY" counts, while "cu.LumoPulseMobile-DevA", "xtty.LumoPulseMobile" and
    // "tty.lumopulse" do not.
    const struct {
        std::vector<std::string> nodes;
        std::vector<std::string> candidates;
        // True only for the exact name: "tty.LumoPulse2" is a candidate but leaves this false, and
        // so does "tty.LumoPulseMobile-DevA".
        bool lumoPulse;
        // Here a suffix is allowed, as in "tty.LumoPulseMobile-DevA". Both flags are true when
        // both kinds of node are present, so neither one excludes the other.
        bool lumoPulseMobile;
    } cases[] = {
        {{"tty.LumoPulseMobile-DevA", "cu.LumoPulseMobile-DevA"},
         {"tty.LumoPulseMobile-DevA"},
         false,
         true},
        {{"tty.LumoPulse"}, {"tty.LumoPulse"}, true, false},
        {{"tty.LumoPulse", "tty.LumoPulseMobile-DevA"},
         {"tty.LumoPulse", "tty.LumoPulseMobile-DevA"},
         true,
         true},
        {{"tty.lumopulse", "tty.LUMOPULSEMOBILE"}, {}, false, false},
        {{"tty.XKerrowY", "tty.Sorrel1", "tty.AQuorvel"},
         {"tty.XKerrowY", "tty.Sorrel1", "tty.AQuorvel"},
         false,
         false},
        {{"ttyS0", "ttyUSB0", "cu.Lumo", "Lumo.tty", "tty.Bluetooth-Incoming-Port"},
         {},
         false,
         false},
        {{"tty.LumoPulse2"}, {"tty.LumoPulse2"}, false, false},
        {{"xtty.LumoPulseMobile"}, {}, false, false},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case keeps the nodes of one row out of the next.
        TempDir dir;
        for (const auto& node : c.nodes) {
            std::ofstream(dir.path() / node).put('x');
        }
        HeadsetPortFinder port(dir.path());
        std::vector<std::string> expected;
        for (const auto& name : c.candidates) {
            expected.push_back((dir.path() / name).string());
        }
        const auto found = port.getSerialPortArray();
        // Compared as sets, because the table's order need not be the order in which the directory
        // lists its entries.
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
                  std::set<std::string>(expected.begin(), expected.end()))
            << c.nodes.front();
        EXPECT_EQ(found, listedCandidates(dir.path())) << "listing order";
        // Nothing changed since construction, so the list taken then equals the fresh one, order
        // included.
        EXPECT_EQ(port.serialPortArray(), found);
        EXPECT_EQ(port.isfoundDevices(), !expected.empty());
        EXPECT_EQ(port.isOnlyLumoPulseExists(), c.lumoPulse) << c.nodes.front();
        EXPECT_EQ(port.isOnlyLumoPulseMobileExists(), c.lumoPulseMobile) << c.nodes.front();
    }
}

TEST(HeadsetPortFinder, ListIsTakenOnceButQueriesReadTheDirectoryAfresh) {
    TempDir dir;
    // The finder is built while the directory is still empty, which fixes its creation list as
    // empty for the rest of the test.
    HeadsetPortFinder port(dir.path());
    EXPECT_TRUE(port.serialPortArray().empty());
    EXPECT_FALSE(port.isfoundDevices());

    std::ofstream(dir.path() / "tty.LumoPulseMobile-Sim").put('x');
    EXPECT_TRUE(port.isOnlyLumoPulseMobileExists());
    EXPECT_EQ(port.getSerialPortArray().size(), 1u);
    EXPECT_TRUE(port.isfoundDevices());
    EXPECT_TRUE(port.serialPortArray().empty()) << "the creation list is never refreshed";

    // The node going away never clears the flag; only the coordinator does.
    std::filesystem::remove(dir.path() / "tty.LumoPulseMobile-Sim");
    // The query notices the removal at once, so from here on the flag and the fresh list disagree.
    EXPECT_TRUE(port.getSerialPortArray().empty());
    EXPECT_TRUE(port.isfoundDevices());
    port.setIsfoundDevices(false);
    EXPECT_FALSE(port.isfoundDevices());
}

TEST(HeadsetPortFinder, UnlistableDirectoryIsNoNodeAndNamedDevicesCount) {
    TempDir dir;
    // A directory that does not exist must neither throw from the constructor nor from the
    // queries; it simply yields no nodes.
    HeadsetPortFinder missing(dir.path() / "absent");
    EXPECT_TRUE(missing.getSerialPortArray().empty());
    EXPECT_FALSE(missing.isOnlyLumoPulseExists());
    EXPECT_FALSE(missing.isOnlyLumoPulseMobileExists());

    // Each pair maps a name to a device path. The name decides whether it is a candidate and the
    // path is what gets returned: "tty.LumoPulseMobile-Lab" passes and yields /dev/ttyUSB0, while
    // "ttyS0" fails the name test and is dropped.
    HeadsetPortFinder named(dir.path() / "absent",
                            {{"tty.LumoPulseMobile-Lab", "/dev/ttyUSB0"}, {"ttyS0", "/dev/ttyS0"}});
    EXPECT_EQ(named.serialPortArray(), std::vector<std::string>{"/dev/ttyUSB0"});
    EXPECT_TRUE(named.isfoundDevices());
    EXPECT_TRUE(named.isOnlyLumoPulseMobileExists());
}

// Pinned to one node, the discovery sees that node alone: another headset in the folder makes
// the relay expect none.
TEST(HeadsetPortFinder, APinnedNodeIsTheOnlyOneThere) {
    TempDir dir;
    // All three names would be candidates without a pin, so the empty results below come from the
    // pin alone.
    for (const char* name : {"tty.LumoPulse", "tty.LumoPulseMobile-B", "tty.Kerrow"}) {
        std::ofstream(dir.path() / name) << "";
    }
    HeadsetPortFinder away(dir.path(), {}, "tty.LumoPulseMobile-A");
    EXPECT_TRUE(away.serialPortArray().empty());
    EXPECT_FALSE(away.isfoundDevices());
    EXPECT_FALSE(away.isOnlyLumoPulseExists());
    EXPECT_FALSE(away.isOnlyLumoPulseMobileExists());
    EXPECT_TRUE(away.unconnectedCandidates().empty());

    std::ofstream(dir.path() / "tty.LumoPulseMobile-A") << "";
    // The finder built before this node existed still reports it, since the pin is applied to each
    // fresh reading and not just once at construction.
    EXPECT_EQ(away.getSerialPortArray(),
              std::vector<std::string>{(dir.path() / "tty.LumoPulseMobile-A").string()});
    EXPECT_TRUE(away.isOnlyLumoPulseMobileExists());
    // "tty.LumoPulse" is still in the folder, but the pin hides it from the name queries as well.
    EXPECT_FALSE(away.isOnlyLumoPulseExists());

    // The pin is matched against the given name, not the device path behind it, and it shuts out
    // the folder's own nodes, including the "tty.LumoPulseMobile-A" created above.
    HeadsetPortFinder named(dir.path(), {{"tty.LumoPulseMobile-Lab", "/dev/ttyUSB0"}},
                            "tty.LumoPulseMobile-Lab");
    EXPECT_EQ(named.serialPortArray(), std::vector<std::string>{"/dev/ttyUSB0"});
}

} // namespace
} // namespace relay
