/*
 * Builds troubleshooting reports from temporary device folders and checks both their fields and
 * the text rendered from them. Pseudo-terminals stand in for serial devices, so no hardware is
 * needed. A report is made first and worded afterwards with the shared catalogue, which lets one
 * test alter a copy between the two steps. The permission test makes its report in a forked child,
 * because giving up rights there leaves the test process as it was.
 */
#include "program/Troubleshooting.h"

#include "program/Resources.h"

#include "relayworld/TempDir.h"
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace relay {
namespace {

using vantrel::relayworld::TempDir;

// The shipped catalogues; the tests run in the C locale, so in English.
const Resources& texts() {
    // Built on the first call and kept until the program ends. A child forked after that call
    // inherits the loaded texts and need not open the catalogue files.
    static const Resources resources(VANTREL_RESOURCE_DIR);
    return resources;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Troubleshooting, ListsTheFolderItsNodesAndWhatIsMissing) {
    TempDir dir;
    vantrel::test::PtyDevice headset(dir.path(), "LumoPulseMobile");
    vantrel::test::PtyDevice other(dir.path(), "Printer");
    vantrel::test::PtyDevice band(dir.path(), "SorrelBand");
    // The null second argument is what makes the report say that it is not listening for clients.
    const auto report = makeTroubleshootingReport(
        dir.path(), nullptr, {true, true, "", dir.path() / "Documents"}, "1.0.0");
    // The checks below index the ports, so a wrong count has to end the test here.
    ASSERT_EQ(report.ports.size(), 3u);
    EXPECT_EQ(report.ports[0].node, "tty.LumoPulseMobile");
    EXPECT_TRUE(report.ports[0].connects);
    EXPECT_EQ(report.ports[0].access, "");
    // The two flags differ: candidate means the name looks like a headset's, connects that the
    // relay would use it. The printer is not a candidate, while the band is a candidate that is
    // never connected.
    EXPECT_FALSE(report.ports[1].candidate);
    EXPECT_TRUE(report.ports[2].candidate);
    EXPECT_FALSE(report.ports[2].connects);
    const std::string text = report.text(texts());
    EXPECT_TRUE(contains(text, "Device folder: " + dir.path().string())) << text;
    EXPECT_TRUE(contains(text, "tty.LumoPulseMobile -> " + headset.slavePath() +
                                   "  headset, you may open it"))
        << text;
    EXPECT_TRUE(contains(text, "tty.Printer -> " + other.slavePath() + "  not a headset name"))
        << text;
    EXPECT_TRUE(contains(text, "tty.SorrelBand -> " + band.slavePath() +
                                   "  a headset name the relay never connects"))
        << text;
    // The hint listing the names the relay connects is left out here, where such a node is
    // present. The absent folder further down does bring it up.
    EXPECT_FALSE(contains(text, "the relay connects tty.LumoPulse,")) << text;
    EXPECT_TRUE(contains(text, "Clients: not listening")) << text;
    EXPECT_TRUE(contains(text, "Recording: on, in " + (dir.path() / "Documents").string())) << text;
    EXPECT_FALSE(contains(text, "Headset failure:")) << "none while the headset has not failed";
    auto failed = report;
    failed.headsetFailure = "Cannot open /dev/tty.LumoPulseMobile: Permission denied.";
    EXPECT_TRUE(contains(failed.text(texts()),
                         "Headset failure: Cannot open /dev/tty.LumoPulseMobile: Permission "
                         "denied.\n"))
        << failed.text(texts());

    const auto empty = makeTroubleshootingReport(dir.path() / "gone", nullptr, {}, "1.0.0");
    EXPECT_TRUE(contains(empty.text(texts()), "cannot be read")) << empty.text(texts());
    EXPECT_TRUE(contains(empty.text(texts()), "no tty.<Name> node")) << empty.text(texts());
    EXPECT_TRUE(contains(empty.text(texts()), "the relay connects tty.LumoPulse,"))
        << empty.text(texts());
}

// The page says "on" only while rows reach a file.
TEST(Troubleshooting, RecordingLineSaysWhetherAnythingIsRecorded) {
    struct Case {
        RecordingState state;
        std::string line;
    };
    // The cases step through the state: switched off, switched on without a headset, and
    // recording. In the last one both flags are still true, yet the error decides the line and the
    // folder is no longer given separately.
    const std::vector<Case> cases = {
        {{false, false, "", "/d"}, "Recording: off, in /d\n"},
        {{true, false, "", "/d"}, "Recording: switched on, waiting for a headset, in /d\n"},
        {{true, true, "", "/d"}, "Recording: on, in /d\n"},
        {{true, true, "cannot create /d/lumoview.log.csv: Permission denied", "/d"},
         "Recording: failing, nothing is recorded: cannot create /d/lumoview.log.csv: "
         "Permission denied\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string text =
            makeTroubleshootingReport(dir.path(), nullptr, c.state, "1").text(texts());
        EXPECT_TRUE(contains(text, c.line)) << text;
    }
}

TEST(Troubleshooting, SaysWhenTheUserMayNotOpenANode) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    vantrel::test::PtyDevice headset(dir.path(), "LumoPulse");
    // Leaves the node to its owner alone, so a child running as another user is refused.
    ASSERT_EQ(::chmod(headset.slavePath().c_str(), 0600), 0);
    // Root may open anything: the report is made as another user, as a user of the relay is.
    // The texts are read in first: that user may not reach a checkout only root can read.
    (void)makeTroubleshootingReport(dir.path(), nullptr, {}, "1.0.0").text(texts());
    // The child has its own copy of memory, so its text has to come back through a pipe.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // The group is changed first, because after setuid the process would no longer have the
        // right to change it. Exit status 2 tells the parent that the change failed.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        // A child that has just given up root also gets here. It does not own the node, so its
        // chmod fails without effect and mode 0600 keeps it out.
        if (::geteuid() != 0) {
            // Not root: the node is this user's own; take the right away instead.
            ::chmod(headset.slavePath().c_str(), 0);
        }
        // The child only produces the text and leaves through _exit, so the checks stay in the
        // parent and the child does not run the destructors of the folder and device it shares
        // with it.
        const std::string text =
            makeTroubleshootingReport(dir.path(), nullptr, {}, "1.0.0").text(texts());
        (void)!::write(pipeFds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    // Reads until the child's end of the pipe is closed. This comes before waitpid because a child
    // blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(contains(text, "tty.LumoPulse -> ")) << text;
    EXPECT_TRUE(contains(text, "cannot be opened: Permission denied")) << text;
    EXPECT_TRUE(contains(text, "dialout")) << text;
}

} // namespace
} // namespace relay
