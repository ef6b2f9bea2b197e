#include "link/CsvRecording.h"

#include "decoder/PacketDecoder.h"
#include "decoder/ReadingDictionary.h"
#include "relayworld/TempDir.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vantrel {
namespace {

using vantrel::relayworld::readText;
using vantrel::relayworld::writeText;

namespace fs = std::filesystem;

// One framed packet around `body`: two sync bytes, the length, the body, the checksum.
std::vector<std::uint8_t> packet(std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> out{0xAA, 0xAA, static_cast<std::uint8_t>(body.size())};
    unsigned sum = 0;
    for (const std::uint8_t b : body) {
        sum += b;
        out.push_back(b);
    }
    out.push_back(static_cast<std::uint8_t>(~sum & 0xFF));
    return out;
}

// A decoder with a fixed clock, so rows can be compared as whole texts.
class CsvRecordingTest : public ::testing::Test {
protected:
    CsvRecordingTest() {
        decoder.setWallClock([] { return 1700000000.25; });
    }

    // Quality 25, attention 50, meditation 60 and the raw sample 256, in that order.
    void decodeFourValues() {
        decoder.parseByte(packet({0x02, 25, 0x04, 50, 0x05, 60, 0x80, 0x02, 0x01, 0x00}));
    }

    fs::path file() const { return dir.path() / CsvRecording::kFileName; }

    static constexpr const char* kFourRows = "1700000000.250000 , [PQ] , 25\n"
                                             "1700000000.250000, [ATT], 50\n"
                                             "1700000000.250000, [MED], 60\n"
                                             "1700000000.250000, [RAW], 256\n";

    vantrel::relayworld::TempDir dir;
    test::LogCapture logs;
    ReadingDictionary data;
    PacketDecoder decoder{data};
    CsvRecording recording{decoder};
};

TEST_F(CsvRecordingTest, HeaderThenRowsInDecodingOrderAndNothingAfterStop) {
    EXPECT_FALSE(recording.isRecording());
    decodeFourValues(); // before any start: no file, no row
    EXPECT_FALSE(fs::exists(file()));

    recording.startRecordingWithFlag(dir.path().string(), 0);
    EXPECT_TRUE(recording.isRecording());
    EXPECT_EQ(recording.logFilePath(), file().string());
    EXPECT_EQ(readText(file()), "Timestamp, Data Type, Value\n");

    decodeFourValues();
    const std::string expected = std::string(CsvRecording::kHeader) + kFourRows;
    EXPECT_EQ(readText(file()), expected);

    // A file of that name is the user's: it stays, and the copy takes the next free name.
    const fs::path taken = dir.path() / "saved.log";
    const fs::path copy = dir.path() / "saved-2.log";
    writeText(taken, "an older copy that must stay\n");
    recording.stopRecording(taken.string());
    EXPECT_FALSE(recording.isRecording());
    EXPECT_EQ(logs.count("Saving at " + taken.string()), 1u);
    EXPECT_TRUE(logs.contains("Saved the recording as " + copy.string()));
    EXPECT_EQ(readText(taken), "an older copy that must stay\n");
    EXPECT_EQ(readText(copy), expected);

    decodeFourValues(); // stopped: neither file grows
    EXPECT_EQ(readText(file()), expected);
    EXPECT_EQ(readText(copy), expected);
}

TEST_F(CsvRecordingTest, SecondStartLeavesOnlyTheHeader) {
    recording.startRecordingWithFlag(dir.path().string(), 0);
    decodeFourValues();
    recording.startRecordingWithFlag(dir.path().string() + "/", 7); // one separator either way
    EXPECT_EQ(recording.logFilePath(), file().string());
    EXPECT_EQ(recording.recordFlag(), 7);
    EXPECT_EQ(readText(file()), CsvRecording::kHeader);
    decodeFourValues();
    EXPECT_EQ(readText(file()), std::string(CsvRecording::kHeader) + kFourRows);
}

// A start keeps the rows it would empty: beside the file, named after the time of the last
// row (UTC), a new suffix when that name is taken, and only when there were rows.
TEST_F(CsvRecordingTest, StartKeepsEarlierRowsUnderADatedName) {
    const auto setLastRowTime = [this](std::time_t when) {
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    };
    const fs::path first = dir.path() / "lumoview.log.2023-11-14T22-13-20Z.csv";
    const fs::path second = dir.path() / "lumoview.log.2023-11-14T22-13-20Z-2.csv";
    const std::string withRows = std::string(CsvRecording::kHeader) + kFourRows;

    recording.startRecordingWithFlag(dir.path().string(), 0);
    recording.startRecordingWithFlag(dir.path().string(), 0); // only a header: nothing kept
    decodeFourValues();
    setLastRowTime(1700000000);
    recording.startRecordingWithFlag(dir.path().string(), 0);
    EXPECT_EQ(readText(first), withRows);
    EXPECT_EQ(readText(file()), CsvRecording::kHeader);
    EXPECT_TRUE(logs.contains("Kept the earlier recording as " + first.string()));

    decodeFourValues();
    setLastRowTime(1700000000);
    recording.startRecordingWithFlag(dir.path().string(), 0);
    EXPECT_EQ(readText(second), withRows);
    EXPECT_EQ(readText(first), withRows);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) {
        ++files;
    }
    EXPECT_EQ(files, 3u);
}

TEST_F(CsvRecordingTest, StopDestinations) {
    const std::string full = std::string(CsvRecording::kHeader) + kFourRows;
    struct Case {
        const char* name;
        std::string destination; // as given to the stop
        fs::path lands;          // where a copy is expected, empty for none
        std::string logLine;     // expected in the log
    };
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    const std::vector<Case> cases = {
        {"empty keeps no copy", "", {}, "Throwing away log file."},
        {"absolute", (elsewhere / "a.log").string(), elsewhere / "a.log",
         "Saving at " + (elsewhere / "a.log").string()},
        {"relative lands beside the recording", "2024-05-01.log", dir.path() / "2024-05-01.log",
         "Saving at " + (dir.path() / "2024-05-01.log").string()},
        {"missing directory copies nothing",
         (dir.path() / "none" / "b.log").string(),
         {},
         "Saving at " + (dir.path() / "none" / "b.log").string()},
        {"the recording itself stays intact", file().string(), file(),
         "Saving at " + file().string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        recording.startRecordingWithFlag(dir.path().string(), 0);
        decodeFourValues();
        const auto before = std::distance(fs::directory_iterator(dir.path()), {});
        recording.stopRecording(c.destination);
        EXPECT_EQ(logs.count(c.logLine), 1u);
        EXPECT_EQ(readText(file()), full); // the recording file always stays
        if (c.lands.empty()) {
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), before);
            EXPECT_FALSE(fs::exists(dir.path() / "none"));
        } else {
            EXPECT_EQ(readText(c.lands), full);
        }
    }
    // A copy that failed says so instead of looking like a saved file.
    recording.startRecordingWithFlag(dir.path().string(), 0);
    recording.stopRecording((dir.path() / "none" / "c.log").string());
    EXPECT_TRUE(logs.contains("Could not save the recording at"));
}

TEST_F(CsvRecordingTest, StopWithoutAnyStartCopiesNothing) {
    const fs::path copy = dir.path() / "never.log";
    recording.stopRecording(copy.string());
    EXPECT_EQ(logs.count("Saving at " + copy.string()), 1u);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(recording.isRecording());
}

TEST_F(CsvRecordingTest, MissingDirectoryRecordsNowhereButKeepsDecoding) {
    const fs::path missing = dir.path() / "missing";
    recording.startRecordingWithFlag(missing.string(), 0);
    EXPECT_TRUE(recording.isRecording());
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(logs.contains("Could not open the recording file"));
    EXPECT_EQ(recording.problem(), "cannot create " + (missing / CsvRecording::kFileName).string() +
                                       ": No such file or directory");
    decodeFourValues();
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(data.rawCount(), 1u); // decoding itself is unaffected
    recording.endRecording();
    EXPECT_EQ(recording.problem(), "") << "nothing goes wrong while nothing records";
}

// Readings are personal data: every file of a recording is its owner's only, including one an
// earlier recording left readable by others; ending a recording closes its file.
TEST_F(CsvRecordingTest, FilesAreTheOwnersOnlyAndAnEndClosesThem) {
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    };
    const auto heldOpen = [this] {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) == fs::weakly_canonical(file())) {
                return true;
            }
        }
        return false;
    };
    writeText(file(), CsvRecording::kHeader);
    ::chmod(file().c_str(), 0644);
    recording.startRecordingWithFlag(dir.path().string(), 0);
    EXPECT_EQ(mode(file()), 0600u);
    decodeFourValues();
    recording.startRecordingWithFlag(dir.path().string(), 0); // keeps the rows under a dated name
    decodeFourValues();
    recording.stopRecording("copy.log");
    EXPECT_FALSE(heldOpen());
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 3u);

    recording.startRecordingWithFlag(dir.path().string(), 0);
    EXPECT_TRUE(heldOpen());
    recording.endRecording();
    EXPECT_FALSE(recording.isRecording());
    EXPECT_FALSE(heldOpen());
    EXPECT_TRUE(logs.contains("Recording ended; its rows stay in " + file().string()));
    decodeFourValues();
    EXPECT_EQ(readText(file()), CsvRecording::kHeader);
}

// A recording file deleted while rows are written (a user tidying the folder): the next batch
// starts a new file instead of writing into the deleted one until the headset reconnects.
TEST_F(CsvRecordingTest, DeletedFileIsRenewedBeforeTheNextBatch) {
    recording.startRecordingWithFlag(dir.path().string(), 0);
    decodeFourValues();
    recording.renewIfGone(); // still there: nothing changes
    EXPECT_EQ(readText(file()), std::string(CsvRecording::kHeader) + kFourRows);
    EXPECT_FALSE(logs.contains("was deleted"));

    ASSERT_EQ(::unlink(file().c_str()), 0);
    recording.renewIfGone();
    EXPECT_TRUE(logs.contains("The recording file " + file().string() +
                              " was deleted while recording; recording goes on in a new one"));
    decodeFourValues();
    EXPECT_EQ(readText(file()), std::string(CsvRecording::kHeader) + kFourRows);
    EXPECT_EQ(recording.problem(), "");

    recording.endRecording();
    ASSERT_EQ(::unlink(file().c_str()), 0);
    recording.renewIfGone(); // not recording: no file is made
    EXPECT_FALSE(fs::exists(file()));
}

// Rows an earlier recording left that cannot be moved aside (a folder the user may not change,
// holding a file the user may write) are never emptied away: the new recording follows them.
TEST_F(CsvRecordingTest, EarlierRowsThatCannotBeMovedAsideAreNotEmptied) {
    const fs::path folder = dir.path() / "fixed";
    fs::create_directory(folder);
    const fs::path path = folder / CsvRecording::kFileName;
    const std::string earlier = std::string(CsvRecording::kHeader) + kFourRows;
    writeText(path, earlier);
    // Root may change any folder: the start runs as another user, as a user of the relay does.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        ::chmod(dir.path().c_str(), 0755);
    } else {
        ::chmod(folder.c_str(), 0500);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        recording.startRecordingWithFlag(folder.string(), 0);
        decodeFourValues();
        recording.endRecording();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(folder.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readText(path), earlier + CsvRecording::kHeader + kFourRows);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// A disk that fills in the middle of a row and has room again later (a file size limit stands
// in for it): the loss and the return are said with the count of rows lost, and the file holds
// whole rows only, the first after the return on a line of its own.
TEST(CsvRecordingFullDisk, LossAndReturnAreSaidAndNoRowIsTorn) {
    vantrel::relayworld::TempDir dir;
    test::LogCapture logs;
    ReadingDictionary data;
    PacketDecoder decoder{data};
    decoder.setWallClock([] { return 1700000000.25; });
    CsvRecording recording{decoder};
    const auto raw = packet({0x80, 0x02, 0x01, 0x00});
    recording.startRecordingWithFlag(dir.path().string(), 0);

    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit full = saved;
    // The header and one row fit, the next row only in part.
    full.rlim_cur = std::string(CsvRecording::kHeader).size() + 31 + 10;
    ::setrlimit(RLIMIT_FSIZE, &full);
    for (int i = 0; i < 5; ++i) {
        decoder.parseByte(raw);
    }
    const std::string during = recording.problem();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    decoder.parseByte(raw);
    EXPECT_EQ(during, "rows cannot be written to " +
                          (dir.path() / CsvRecording::kFileName).string() + ": File too large");
    EXPECT_EQ(recording.problem(), "") << "rows reach the file again";
    recording.stopRecording("");

    EXPECT_EQ(logs.count("Recording: rows are written again; 4 rows were lost"), 1u);
    std::size_t lossLines = 0;
    for (const auto& line : logs.lines()) {
        lossLines += line.find("a row could not be written") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lossLines, 1u) << "the loss is said once, not for every row";
    const std::string text = readText(dir.path() / CsvRecording::kFileName);
    EXPECT_EQ(text, std::string(CsvRecording::kHeader) + "1700000000.250000, [RAW], 256\n" +
                        "1700000000.250000, [RAW], 256\n");
}

} // namespace
} // namespace vantrel
