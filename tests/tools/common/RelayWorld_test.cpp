// The world a test, a benchmark or the soak runs the relay in: what one world leaves behind must
// never reach another running beside it.

#include "relayworld/RelayWorld.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::relayworld {
namespace {

// A virtual headset that ends goes as an unplugged one goes, its link removed, and a world ends
// its relay before its headset. A killed headset left its link naming its pseudo-terminal's
// number, which the kernel hands to the next pseudo-terminal made anywhere on the machine; the
// relay, still trying the link, opened another world's headset, and that world's relay was
// refused its own headset as "in use by another program".
TEST(RelayWorld, AHeadsetThatEndsTakesItsLinkAndOutlivesTheRelay) {
    struct End {
        std::string program;
        bool linkThere;
    };
    std::vector<End> ends;
    std::filesystem::path link;
    RelayWorld::Options options;
    options.binDir = VANTREL_BIN_DIR;
    options.folderPrefix = "vantrel-test-";
    options.onChildEnd = [&](const ChildProcess& child) {
        ends.push_back({child.stderrPath().filename().string(),
                        std::filesystem::is_symlink(std::filesystem::symlink_status(link))});
    };
    {
        RelayWorld world(options);
        link = world.devices() / "tty.LumoPulseMobile-Sim";
        auto sim = world.launchSim();
        ASSERT_TRUE(std::filesystem::is_symlink(link));
        sim.reset();
        world.start();
    }
    ASSERT_EQ(ends.size(), 3U);
    EXPECT_EQ(ends[0].program.rfind("vantrel-sim", 0), 0U) << ends[0].program;
    EXPECT_FALSE(ends[0].linkThere) << "the headset the test ended left its link";
    EXPECT_EQ(ends[1].program.rfind("vrelay-", 0), 0U) << "the relay ended after its headset";
    EXPECT_TRUE(ends[1].linkThere);
    EXPECT_EQ(ends[2].program.rfind("vantrel-sim", 0), 0U) << ends[2].program;
    EXPECT_FALSE(ends[2].linkThere) << "the world's headset left its link";
}

} // namespace
} // namespace vantrel::relayworld
