#include "decoder/PacketDecoder.h"
#include "decoder/ReadingDictionary.h"
#include "streamgen/StreamGenerator.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes packet(const Bytes& payloadBytes) {
    return StreamGenerator::frame(payloadBytes);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A decoder whose readings go to a dictionary and, as the record texts clients get, to a
// list in decoding order.
struct Harness final : ReadingSink {
    ReadingDictionary data;
    PacketDecoder decoder{*this};
    std::vector<std::string> records;

    void rawSample(std::int16_t sample) override {
        data.rawSample(sample);
        appendRawRecord(records.emplace_back(), sample);
    }
    void blink(std::int32_t strength) override {
        data.blink(strength);
        appendBlinkRecord(records.emplace_back(), strength);
    }
    void eegRecord(const EegRecord& record) override {
        data.eegRecord(record);
        appendEegRecord(records.emplace_back(), record);
    }
    std::int32_t parse(const Bytes& bytes) { return decoder.parseByte(bytes); }
};

// The text of the dictionary's latest record, as clients get it.
std::optional<std::string> textOf(const std::optional<EegRecord>& record) {
    if (!record) {
        return std::nullopt;
    }
    std::string text;
    appendEegRecord(text, *record);
    return text;
}

std::string raw(int value) {
    return "{\"rawEeg\":" + std::to_string(value) + "}";
}

// Band powers 1..8 as 24-bit values, each byte distinct so a misread shows.
Bytes powers() {
    Bytes p;
    for (std::uint32_t n = 1; n <= 8; ++n) {
        const std::uint32_t value = n * 0x010203;
        p.push_back(static_cast<std::uint8_t>(value >> 16));
        p.push_back(static_cast<std::uint8_t>(value >> 8));
        p.push_back(static_cast<std::uint8_t>(value));
    }
    return p;
}

// Builds the text expected for band powers from powers(), so the multiplier 0x010203 must be the
// same in both places.
std::string fullRecord(int attention, int meditation, int quality) {
    std::string s = "{\"veskor\":{\"attention\":" + std::to_string(attention) +
                    ",\"meditation\":" + std::to_string(meditation) + "},\"eegPower\":{";
    const char* names[8] = {"delta",   "theta",    "lowAlpha", "highAlpha",
                            "lowBeta", "highBeta", "lowGamma", "highGamma"};
    for (int n = 0; n < 8; ++n) {
        s += std::string(n ? "," : "") + "\"" + names[n] +
             "\":" + std::to_string((n + 1) * 0x010203);
    }
    return s + "},\"poorSignalLevel\":" + std::to_string(quality) + "}";
}

// Payload 80 02 01 00 sums to 0x83, whose complement 0x7C is the checksum. The sample 0x0100 is
// 256.
const Bytes kRaw256 = {0xAA, 0xAA, 0x04, 0x80, 0x02, 0x01, 0x00, 0x7C};

TEST(PacketDecoder, DecodesTheDocumentedRawPacket) {
    Harness h;
    EXPECT_EQ(h.parse(kRaw256), 1);
    EXPECT_EQ(h.records, std::vector<std::string>{"{\"rawEeg\":256}"});
    EXPECT_EQ(h.decoder.rawWaveData(), 256);
    const ReadingBatch batch = h.data.takeAndEmpty();
    EXPECT_EQ(batch.rawEeg, std::vector<std::int16_t>{256});
    EXPECT_FALSE(batch.blinkStrength);
    EXPECT_FALSE(batch.data);
}

// The result describes the last packet completed in the chunk: 1 for a good one, -2 for a checksum
// failure and 0 when none was completed. Records from earlier packets are kept even if the last
// one fails.
struct ChunkCase {
    std::string name;
    Bytes bytes;
    std::int32_t result;
    std::vector<std::string> records;
    // Between packets the state is 1. The incomplete case stops inside the payload and expects 4.
    std::int32_t status = 1; // framing state afterwards
};

// GoogleTest finds this overload through the namespace of ChunkCase and prints the case name in
// place of the whole struct.
void PrintTo(const ChunkCase& c, std::ostream* os) {
    *os << c.name;
}

class ChunkResults : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkResults, GiveTheResultOfTheLastPacket) {
    Harness h;
    EXPECT_EQ(h.parse(GetParam().bytes), GetParam().result);
    EXPECT_EQ(h.records, GetParam().records);
    EXPECT_EQ(h.decoder.parserStatus(), GetParam().status);
}

// The payload still sums to 0x83, so 0x7D is one more than the checksum that would match.
Bytes badRaw256() {
    Bytes b = kRaw256;
    b.back() = 0x7D;
    return b;
}

// The checksum is the complement of the low byte of the payload sum. For 170 zero bytes that is
// 0xFF; for 255 bytes of 0x03 the sum is 765, or 0x2FD, so the complement of 0xFD gives 0x02. The
// longest payload is all 0x03 codes and values, which form no record.
INSTANTIATE_TEST_SUITE_P(
    PacketDecoder, ChunkResults,
    ::testing::Values(
        ChunkCase{"Empty", {}, 0, {}}, ChunkCase{"GoodPacket", kRaw256, 1, {raw(256)}},
        ChunkCase{"BadChecksum", badRaw256(), -2, {}},
        ChunkCase{"BadThenGood", concat({badRaw256(), kRaw256}), 1, {raw(256)}},
        ChunkCase{"GoodThenBad", concat({kRaw256, badRaw256()}), -2, {raw(256)}},
        ChunkCase{"GarbageBeforeSync", concat({{0x00, 0x13, 0xAA, 0x55}, kRaw256}), 1, {raw(256)}},
        // The first 0xAA goes with the 0x55; framing starts at the next pair.
        ChunkCase{"LoneSyncDropped", concat({{0xAA, 0x55}, kRaw256}), 1, {raw(256)}},
        // A third 0xAA is the length 170: the next 170 bytes are that packet's payload.
        ChunkCase{"ThirdSyncIsLength",
                  concat({{0xAA, 0xAA, 0xAA}, Bytes(170, 0x00), {0xFF}, kRaw256}),
                  1,
                  {raw(256)}},
        // Length 0 still stores one byte; its checksum is the complement of that byte.
        ChunkCase{"LengthZeroPacket", {0xAA, 0xAA, 0x00, 0x42, 0xBD}, 1, {}},
        ChunkCase{"LengthZeroBadChecksum", {0xAA, 0xAA, 0x00, 0x42, 0x42}, -2, {}},
        ChunkCase{"LongestPacket", concat({{0xAA, 0xAA, 0xFF}, Bytes(255, 0x03), {0x02}}), 1, {}},
        ChunkCase{"IncompletePacket", {0xAA, 0xAA, 0x04, 0x80, 0x02}, 0, {}, 4}),
    [](const auto& info) { return info.param.name; });

// The five records are raw 256, a full record, raw -21846 (0xAAAA as a signed 16-bit value), raw
// -1 and a second full record. The first band-power row has no power bytes, and the bad checksum
// and length-0 packets add nothing.
TEST(PacketDecoder, AnySplitBetweenTwoChunksDecodesAsWhole) {
    // Raw samples, a cut-short and a full band-power row, a checksum failure, a length-0
    // packet, sync bytes inside a payload and extension bytes, in one stream.
    const Bytes stream =
        concat({kRaw256, packet({0x02, 0x00, 0x83, 0x18}), packet(concat({{0x83, 0x18}, powers()})),
                badRaw256(), Bytes{0xAA, 0xAA, 0x00, 0x42, 0xBD}, packet({0x80, 0x02, 0xAA, 0xAA}),
                packet({0x55, 0x55, 0x04, 0x21, 0x05, 0x22}), packet({0x80, 0x02, 0xFF, 0xFF}),
                packet(concat({{0x83, 0x18}, powers()}))});
    Harness whole;
    whole.parse(stream);
    ASSERT_EQ(whole.records.size(), 5u);
    EXPECT_EQ(whole.records[2], raw(-21846));
    EXPECT_EQ(whole.records.back(), fullRecord(0x21, 0x22, 0));

    // Split 0 and split stream.size() each leave one chunk empty, so the loop also covers an empty
    // call before and after the data. Decoder state has to survive a cut at any byte, including
    // between the two sync bytes or just before a checksum.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        Harness h;
        h.parse(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)));
        h.parse(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()));
        ASSERT_EQ(h.records, whole.records) << "split at " << split;
        EXPECT_EQ(h.decoder.attentionValue(), 0x21);
    }
}

// Values left out of a case default to 0 and an empty log, so each case also checks that the row
// did not touch the other values or log a line.
struct RowCase {
    std::string name;
    Bytes payload;
    std::vector<std::string> records;
    int attention = 0;
    int meditation = 0;
    int quality = 0;
    std::vector<std::string> logLines = {};
};

void PrintTo(const RowCase& c, std::ostream* os) {
    *os << c.name;
}

class RowCodes : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowCodes, DecodeAsTheCodeTableSays) {
    // The log capture is set up before the decoder runs, so lines logged while parsing are caught.
    test::LogCapture log;
    Harness h;
    ASSERT_EQ(h.parse(packet(GetParam().payload)), 1);
    EXPECT_EQ(h.records, GetParam().records);
    EXPECT_EQ(h.decoder.attentionValue(), GetParam().attention);
    EXPECT_EQ(h.decoder.meditationValue(), GetParam().meditation);
    EXPECT_EQ(h.decoder.poorsignalValue(), GetParam().quality);
    EXPECT_EQ(log.lines(), GetParam().logLines);
}

// Codes differ in how far they advance. 0x84 with length 5 skips 04 32 04 32 05, so the next row
// is 04 07 and attention is 7; with length 4 just the length byte is passed and 04 32 is read as a
// row, giving 50. Raw with length 3 skips 01 02 03 without a record, and 04 05 then sets attention
// to 5. Rows cut short end the payload but keep values already read.
INSTANTIATE_TEST_SUITE_P(
    PacketDecoder, RowCodes,
    ::testing::Values(
        RowCase{"Quality", {0x02, 0xC8}, {}, 0, 0, 200},
        RowCase{"Code03TakesOneByte", {0x03, 0x04, 0x04, 0x32}, {}, 50},
        RowCase{"AttentionMeditation", {0x04, 0x32, 0x05, 0x28}, {}, 50, 40},
        RowCase{"ExtensionBytesSkipped", {0x55, 0x55, 0x04, 0x32, 0x55, 0x05, 0x28}, {}, 50, 40},
        RowCase{"Code16ReadsValueAsCode", {0x16, 0x04, 0x32}, {}, 50, 0, 0, {"blink"}},
        RowCase{"OtherLowCodeReadsValueAsCode", {0x07, 0x04, 0x32}, {}, 50},
        RowCase{"Code84LengthFive", {0x84, 0x05, 0x04, 0x32, 0x04, 0x32, 0x05, 0x04, 0x07}, {}, 7},
        RowCase{"Code84OtherLength", {0x84, 0x04, 0x04, 0x32, 0x00, 0x00}, {}, 50},
        RowCase{"Code85LengthThree", {0x85, 0x03, 0x04, 0x32, 0x05, 0x04, 0x09}, {}, 9},
        RowCase{"Code85OtherLength", {0x85, 0x02, 0x04, 0x32}, {}, 50},
        RowCase{"OtherHighCodeSkipsLengthOnly", {0x90, 0x05, 0x04, 0x32}, {}, 50},
        RowCase{"RawSkipsAnyLength", {0x80, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05}, {}, 5},
        RowCase{"RawMinusOne", {0x80, 0x02, 0xFF, 0xFF}, {raw(-1)}},
        RowCase{"RawMinimum", {0x80, 0x02, 0x80, 0x00}, {raw(-32768)}},
        RowCase{"RawMaximum", {0x80, 0x02, 0x7F, 0xFF}, {raw(32767)}},
        RowCase{
            "TwoRawSamples", {0x80, 0x02, 0x00, 0x01, 0x80, 0x02, 0x00, 0x02}, {raw(1), raw(2)}},
        RowCase{"BandPowers", concat({{0x83, 0x18}, powers()}), {fullRecord(0, 0, 0)}},
        // The length byte of 0x83 is not consulted.
        RowCase{"BandPowersIgnoreLength", concat({{0x83, 0x00}, powers()}), {fullRecord(0, 0, 0)}},
        RowCase{"BandPowersCutShort", concat({{0x04, 0x01, 0x83, 0x18}, Bytes(23, 0x01)}), {}, 1},
        RowCase{"CodeAtEnd", {0x04, 0x32, 0x05}, {}, 50},
        RowCase{"LengthByteMissing", {0x04, 0x32, 0x80}, {}, 50},
        RowCase{"RawValueCutShort", {0x80, 0x02, 0x01}, {}},
        RowCase{"OnlyExtensionBytes", {0x55, 0x55, 0x55}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(PacketDecoder, FullRecordUsesValuesAsTheyStandAtThatRow) {
    Harness h;
    h.parse(packet({0x04, 0x0A, 0x05, 0x14}));
    h.parse(packet(concat({{0x02, 0xC8, 0x83, 0x18}, powers(), {0x04, 0x35, 0x05, 0x28}})));
    h.parse(packet(concat({{0x83, 0x18}, powers()})));
    ASSERT_EQ(h.records.size(), 2u);
    EXPECT_EQ(h.records[0],
              "{\"veskor\":{\"attention\":10,\"meditation\":20},\"eegPower\":{\"delta\":66051,"
              "\"theta\":132102,\"lowAlpha\":198153,\"highAlpha\":264204,\"lowBeta\":330255,"
              "\"highBeta\":396306,\"lowGamma\":462357,\"highGamma\":528408},"
              "\"poorSignalLevel\":200}");
    EXPECT_EQ(h.records[1], fullRecord(53, 40, 200));
    EXPECT_EQ(textOf(h.data.takeAndEmpty().data), h.records[1]);
}

// Three 0xFF bytes must read as 16777215; sign extension would turn them into -1.
TEST(PacketDecoder, UnsignedPowersUpToTwentyFourBits) {
    Harness h;
    h.parse(packet(concat({{0x83, 0x18}, Bytes(24, 0xFF)})));
    ASSERT_EQ(h.records.size(), 1u);
    EXPECT_NE(h.records[0].find("\"delta\":16777215,"), std::string::npos);
}

// Runs of (value, count) raw samples, one raw packet each, after `prefix` in every payload.
using Runs = std::vector<std::pair<int, int>>;

// The detector's first documented blink shape: up then down, strength 43.
const Runs kUpThenDown = {{0, 600}, {400, 20}, {-300, 20}, {0, 40}};

Bytes rawStream(const Runs& runs, const Bytes& prefix = {}) {
    Bytes out;
    for (const auto& [value, count] : runs) {
        for (int n = 0; n < count; ++n) {
            const auto u = static_cast<std::uint16_t>(value);
            Bytes p = prefix;
            p.insert(p.end(),
                     {0x80, 0x02, static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
            const Bytes framed = packet(p);
            out.insert(out.end(), framed.begin(), framed.end());
        }
    }
    return out;
}

Bytes blinkStream(const Bytes& prefix = {}) {
    return rawStream(kUpThenDown, prefix);
}

std::vector<std::string> blinksOf(const std::vector<std::string>& records) {
    std::vector<std::string> blinks;
    for (const std::string& r : records) {
        if (r.rfind("{\"blinkStrength\"", 0) == 0) {
            blinks.push_back(r);
        }
    }
    return blinks;
}

TEST(PacketDecoder, BlinkBecomesRecordAndLogLine) {
    test::LogCapture log;
    Harness h;
    h.parse(blinkStream());
    EXPECT_EQ(blinksOf(h.records), std::vector<std::string>{"{\"blinkStrength\":43}"});
    EXPECT_EQ(h.records.size(), 681u); // the blink record follows its raw record
    EXPECT_EQ(h.records[666], "{\"blinkStrength\":43}");
    EXPECT_EQ(h.records[665], raw(0));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"blink value:43"});
    const ReadingBatch batch = h.data.takeAndEmpty();
    EXPECT_EQ(batch.blinkStrength, 43);
    EXPECT_EQ(batch.rawEeg.size(), 680u);
}

TEST(PacketDecoder, DetectorGetsQualityOfTheSamePayloadOnly) {
    // A 0x02 row before the raw row in the same payload gates the detector...
    Harness h;
    h.parse(blinkStream({0x02, 0xC8}));
    EXPECT_EQ(h.decoder.blinkDetector().bufferCounter(), 0);
    EXPECT_EQ(h.records.size(), 680u);
    // ...a quality remembered from an earlier packet does not; 50 does not gate either.
    Harness g;
    g.parse(packet({0x02, 0xC8}));
    g.parse(blinkStream({0x02, 0x32}));
    EXPECT_EQ(g.decoder.blinkDetector().bufferCounter(), 512);
    EXPECT_EQ(g.records.size(), 681u);
    EXPECT_EQ(g.decoder.poorsignalValue(), 50);
}

// Each decoder frames into a payload buffer of its own and feeds a blink detector of its own:
// a decoder made while another is inside a stream, and chunks that cut the packets of both
// apart in turn, change nothing either decodes.
TEST(PacketDecoder, TwoDecodersFedInTurnEachDecodeAsAlone) {
    const Bytes first = blinkStream();
    // Down then up, weaker and later, so its raw values and its blink differ from the first's.
    const Bytes second = rawStream({{0, 700}, {-210, 20}, {300, 20}, {0, 40}});
    Harness firstAlone;
    firstAlone.parse(first);
    Harness secondAlone;
    secondAlone.parse(second);
    ASSERT_EQ(blinksOf(firstAlone.records), std::vector<std::string>{"{\"blinkStrength\":43}"});
    ASSERT_EQ(blinksOf(secondAlone.records), std::vector<std::string>{"{\"blinkStrength\":31}"});

    // The second decoder is made with 550 samples in the first one's window, 50 before its
    // blink begins.
    const auto headEnd = first.begin() + 550 * static_cast<std::ptrdiff_t>(kRaw256.size());
    Harness a;
    a.parse(Bytes(first.begin(), headEnd));
    Harness b;
    // Five bytes to one and three to the other cut the 8-byte packets inside their payloads,
    // at places that drift against each other.
    auto atA = headEnd;
    auto atB = second.begin();
    while (atA != first.end() || atB != second.end()) {
        const auto nextA = atA + std::min<std::ptrdiff_t>(5, first.end() - atA);
        a.parse(Bytes(atA, nextA));
        atA = nextA;
        const auto nextB = atB + std::min<std::ptrdiff_t>(3, second.end() - atB);
        b.parse(Bytes(atB, nextB));
        atB = nextB;
    }
    EXPECT_EQ(blinksOf(a.records), blinksOf(firstAlone.records));
    EXPECT_EQ(blinksOf(b.records), blinksOf(secondAlone.records));
    EXPECT_EQ(a.records, firstAlone.records);
    EXPECT_EQ(b.records, secondAlone.records);
}

TEST(PacketDecoder, RawQueueKeepsTheNewest4096AndCountsDrops) {
    StreamOptions options;
    options.countingRaw = true;
    StreamGenerator generator(options);
    Harness h;
    h.parse(generator.generateSeconds(10)); // 5120 raw samples
    EXPECT_EQ(h.data.rawCount(), ReadingDictionary::kRawCapacity);
    ReadingBatch batch = h.data.takeAndEmpty();
    ASSERT_EQ(batch.rawEeg.size(), 4096u);
    EXPECT_EQ(batch.droppedRaw, 5120u - 4096u);
    EXPECT_EQ(batch.rawEeg.front(), 5120 - 4096);
    EXPECT_EQ(batch.rawEeg.back(), 5119);
    for (std::size_t n = 1; n < batch.rawEeg.size(); ++n) {
        ASSERT_EQ(batch.rawEeg[n], static_cast<int>(5120 - 4096 + n));
    }
    EXPECT_TRUE(batch.data); // the latest full record only
    EXPECT_TRUE(h.data.empty());
    EXPECT_EQ(h.data.droppedRaw(), 0u);
    EXPECT_EQ(h.data.totalDroppedRaw(), 1024u);
    EXPECT_TRUE(h.data.takeAndEmpty().empty());

    // After a take the queue starts over, in order.
    h.parse(generator.generateSeconds(1));
    batch = h.data.takeAndEmpty();
    ASSERT_EQ(batch.rawEeg.size(), 512u);
    EXPECT_EQ(batch.rawEeg.front(), 5120);
    EXPECT_EQ(batch.droppedRaw, 0u);
}

} // namespace
} // namespace vantrel
