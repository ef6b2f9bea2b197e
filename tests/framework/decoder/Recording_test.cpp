/*
 * Feeds framed bytes to a decoder and checks the text rows it records. One helper builds a byte
 * stream and another builds the text expected from it, so the two must change together. The tests
 * share a fixture with a fixed clock, which lets whole files be compared as strings. They cover
 * the row formats, a locale with a decimal comma, recording switched off, a handle that cannot
 * write, and a log file swapped in the middle of a stream.
 */
#include "decoder/PacketDecoder.h"
#include "decoder/ReadingDictionary.h"
#include "platform/FileHandle.h"
#include "relayworld/TempDir.h"
#include "streamgen/StreamGenerator.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <clocale>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using vantrel::relayworld::readText;

using Bytes = std::vector<std::uint8_t>;

// Whether `line` is one whole row: time with six decimals, a label, an integer.
bool isWholeRow(std::string_view line) {
    // For "1700000000.250000, [RAW], -200" the dot is at 10, the six decimals fill 11 to 16, and
    // the label starts at 17, which is dot + 7. The size check keeps both substr calls in range.
    const std::size_t dot = line.find('.');
    if (dot == std::string_view::npos || dot == 0 || line.size() < dot + 7) {
        return false;
    }
    auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(line.substr(0, dot)) || !digits(line.substr(dot + 1, 6))) {
        return false;
    }
    std::string_view rest = line.substr(dot + 7);
    // [BLINK] is not in this list, so a blink row counts as not whole. The quality label has a
    // space before its first comma, unlike the others.
    for (std::string_view label : {", [RAW], ", " , [PQ] , ", ", [ATT], ", ", [MED], "}) {
        if (rest.substr(0, label.size()) == label) {
            rest.remove_prefix(label.size());
            // A lone minus still fails, because digits() rejects an empty string.
            if (!rest.empty() && rest[0] == '-') {
                rest.remove_prefix(1);
            }
            return digits(rest);
        }
    }
    return false;
}

// A failed open is reported but does not stop the test, and the handle is returned either way.
std::shared_ptr<FileHandle> openFile(const std::filesystem::path& path) {
    std::error_code error;
    auto handle = std::make_shared<FileHandle>(
        FileHandle::openForWriting(path, FileHandle::Mode::CreateTruncate, error));
    EXPECT_FALSE(error) << error.message();
    return handle;
}

// Every row kind once: quality, attention, meditation, raw; then a blink.
Bytes everyRowKind() {
    // One packet with four values: quality 30, attention 50, meditation 40, and the raw sample
    // 0xFF38, which is -200 as a signed 16-bit number, high byte first.
    Bytes out =
        StreamGenerator::frame(Bytes{0x02, 0x1E, 0x04, 0x32, 0x05, 0x28, 0x80, 0x02, 0xFF, 0x38});
    auto add = [&](int value, int count) {
        for (int n = 0; n < count; ++n) {
            // The unsigned cast gives the two's complement bytes of a negative value: -300 becomes
            // 0xFED4, sent as 0xFE, 0xD4.
            const auto u = static_cast<std::uint16_t>(value);
            StreamGenerator::appendFrame(out, Bytes{0x80, 0x02, static_cast<std::uint8_t>(u >> 8),
                                                    static_cast<std::uint8_t>(u)});
        }
    };
    // No packet here carries a blink. The decoder finds it in the shape of the raw samples, a
    // swing to 400 and then to -300, so changing these counts or values can change or remove the
    // [BLINK] row.
    add(0, 599);
    add(400, 20);
    add(-300, 20);
    add(0, 26);
    return out;
}

// Mirrors everyRowKind() row by row, in decoding order. The blink row comes after the last raw
// sample's row.
std::string expectedRows(const std::string& stamp) {
    std::string rows = stamp + " , [PQ] , 30\n" + stamp + ", [ATT], 50\n" + stamp +
                       ", [MED], 40\n" + stamp + ", [RAW], -200\n";
    auto add = [&](const std::string& value, int count) {
        for (int n = 0; n < count; ++n) {
            rows += stamp + ", [RAW], " + value + "\n";
        }
    };
    add("0", 599);
    add("400", 20);
    add("-300", 20);
    add("0", 26);
    return rows + stamp + ", [BLINK], 43\n";
}

class RecordingRows : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the decoder goes before the dictionary it was
    // built on, and the directory goes last.
    vantrel::relayworld::TempDir dir;
    ReadingDictionary data;
    PacketDecoder decoder{data};

    void SetUp() override {
        // A quarter is exact in binary, so six decimals print as .250000 with no rounding.
        decoder.setWallClock([] { return 1700000000.25; });
    }
};

TEST_F(RecordingRows, EveryKindInItsFormat) {
    const auto path = dir.path() / "rows.csv";
    decoder.setLogFileHandle(openFile(path));
    decoder.setRecording(true);
    decoder.parseByte(everyRowKind());
    // The decoder still holds the handle here, so the rows must have reached the file by the time
    // parseByte returns.
    EXPECT_EQ(readText(path), expectedRows("1700000000.250000"));
    // logRow() holds just the latest row, not the whole recording.
    EXPECT_EQ(decoder.logRow(), "1700000000.250000, [BLINK], 43\n");
    EXPECT_FALSE(decoder.recordingError());
}

TEST_F(RecordingRows, NumbersIgnoreADecimalCommaLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied into a string because a later setlocale call may overwrite the text the pointer
    // refers to.
    const std::string saved = previous ? previous : "C";
    bool found = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            found = true;
            break;
        }
    }
    if (!found) {
        GTEST_SKIP() << "no locale with a decimal comma on this machine";
    }
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    const auto path = dir.path() / "rows.csv";
    decoder.setLogFileHandle(openFile(path));
    decoder.setRecording(true);
    decoder.parseByte(everyRowKind());
    // The locale belongs to the whole process, so it is put back before the comparison.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(readText(path), expectedRows("1700000000.250000"));
}

// Setting a file is not enough to record: without setRecording(true) the file stays empty and no
// row is even formed.
TEST_F(RecordingRows, NoRowsWhileNotRecording) {
    const auto path = dir.path() / "rows.csv";
    decoder.setLogFileHandle(openFile(path));
    decoder.parseByte(everyRowKind());
    EXPECT_EQ(readText(path), "");
    EXPECT_EQ(decoder.logRow(), "");
    // Recording with no file: rows are formed and go nowhere.
    decoder.setLogFileHandle(nullptr);
    decoder.setRecording(true);
    decoder.parseByte(StreamGenerator::frame(Bytes{0x04, 0x07}));
    EXPECT_EQ(decoder.logRow(), "1700000000.250000, [ATT], 7\n");
}

TEST_F(RecordingRows, WriteFailureIsKeptAsErrorCode) {
    std::error_code error;
    // The file cannot be opened: the handle has no descriptor and every write fails.
    auto handle = std::make_shared<FileHandle>(FileHandle::openForWriting(
        dir.path() / "missing" / "x.csv", FileHandle::Mode::Existing, error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(handle->isOpen());
    decoder.setLogFileHandle(handle);
    decoder.setRecording(true);
    decoder.parseByte(StreamGenerator::frame(Bytes{0x04, 0x07}));
    // The open failed with a different error, no_such_file_or_directory, so this code comes from
    // the attempt to write the row.
    EXPECT_EQ(decoder.recordingError(), std::errc::bad_file_descriptor);
}

// The rows of a chunk are gathered and written as it ends: a handle replaced between chunks
// gets every row decoded after it and none before, so the files in the order they were set
// hold the whole recording, each row once and whole.
TEST_F(RecordingRows, HandleReplacedBetweenChunksSplitsTheRowsWithoutLoss) {
    StreamOptions options;
    options.countingRaw = true;
    StreamGenerator generator(options);
    const Bytes stream = generator.generateSeconds(20);
    // Each raw packet gives one row and each full packet three: quality, attention and meditation.
    const std::uint64_t rows = generator.stats().rawPackets + 3 * generator.stats().fullPackets;
    // Chunks cut packets anywhere, as reads do.
    constexpr std::size_t kChunk = 1000;
    constexpr std::size_t kChunksPerFile = 7;

    std::vector<std::filesystem::path> paths;
    decoder.setRecording(true);
    for (std::size_t at = 0, chunk = 0; at < stream.size(); at += kChunk, ++chunk) {
        // Chunks 0, 7, 14 and so on start a new file, so each file but the last covers 7000 bytes
        // of the stream.
        if (chunk % kChunksPerFile == 0) {
            paths.push_back(dir.path() / ("part" + std::to_string(paths.size()) + ".csv"));
            decoder.setLogFileHandle(openFile(paths.back()));
        }
        decoder.parseByte(
            std::span(stream).subspan(at, std::min<std::size_t>(kChunk, stream.size() - at)));
    }
    decoder.setLogFileHandle(nullptr);

    // A second decoder takes the same stream in a single call. With the same fixed clock, its file
    // must equal the joined parts byte for byte.
    ReadingDictionary referenceData;
    PacketDecoder reference{referenceData};
    reference.setWallClock([] { return 1700000000.25; });
    reference.setRecording(true);
    reference.setLogFileHandle(openFile(dir.path() / "whole.csv"));
    reference.parseByte(stream);
    reference.setLogFileHandle(nullptr);

    std::string joined;
    for (const auto& path : paths) {
        const std::string text = readText(path);
        EXPECT_FALSE(text.empty()) << path << " got no rows";
        joined += text;
    }
    EXPECT_EQ(joined, readText(dir.path() / "whole.csv"));
    std::istringstream in(joined);
    std::uint64_t seen = 0;
    for (std::string line; std::getline(in, line); ++seen) {
        ASSERT_TRUE(isWholeRow(line)) << line;
    }
    // Equality with the reference could hide a loss common to both decoders; the generator's own
    // packet count rules that out.
    EXPECT_EQ(seen, rows);
}

} // namespace
} // namespace vantrel
