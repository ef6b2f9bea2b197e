#include "link/CsvRecording.h"

#include "decoder/PacketDecoder.h"
#include "decoder/ReadingDictionary.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using vantrel::test::readText;
using vantrel::test::writeText;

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

    test::TempDir dir;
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

    const fs::path copy = dir.path() / "saved.log";
    writeText(copy, "an older copy that must be replaced\n");
    recording.stopRecording(copy.string());
    EXPECT_FALSE(recording.isRecording());
    EXPECT_EQ(logs.count("Saving at " + copy.string()), 1u);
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
    decodeFourValues();
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(data.rawCount(), 1u); // decoding itself is unaffected
}

// Restarts racing a decoding thread: every line of the file is the header or a whole row, and
// no row was left at a stale offset (which would show as zero bytes).
TEST_F(CsvRecordingTest, RestartWhileRowsAreWrittenTearsNoRow) {
    recording.startRecordingWithFlag(dir.path().string(), 0);
    std::atomic<bool> stop{false};
    std::thread decoding([&] {
        const auto bytes = packet({0x02, 25, 0x04, 50, 0x05, 60, 0x80, 0x02, 0x01, 0x00});
        // Paced, so the file stays small enough to read after every restart even on a slow,
        // instrumented build; a row every few microseconds still races every restart.
        while (!stop.load()) {
            decoder.parseByte(bytes);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // Later rows overwrite such a gap, so the file is looked at after every restart.
    std::size_t gaps = 0;
    for (int i = 0; i < 200; ++i) {
        recording.startRecordingWithFlag(dir.path().string(), 0);
        gaps += readText(file()).find('\0') != std::string::npos;
    }
    stop = true;
    decoding.join();
    EXPECT_EQ(gaps, 0u);

    const std::string text = readText(file());
    ASSERT_EQ(text.rfind(CsvRecording::kHeader, 0), 0u);
    const std::regex row(
        R"(\d+\.\d{6}( , \[PQ\] , 25|, \[ATT\], 50|, \[MED\], 60|, \[RAW\], 256))");
    std::istringstream lines(text.substr(std::string(CsvRecording::kHeader).size()));
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, row)) << line;
    }
}

// A disk that fills in the middle of a row and has room again later (a file size limit stands
// in for it): the loss and the return are said with the count of rows lost, and the file holds
// whole rows only, the first after the return on a line of its own.
TEST(CsvRecordingFullDisk, LossAndReturnAreSaidAndNoRowIsTorn) {
    test::TempDir dir;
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
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    decoder.parseByte(raw);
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
