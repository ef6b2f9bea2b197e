/*
 * Checks the synthetic headset stream by decoding it and comparing the result with what the
 * generator says it sent. Most tests pass the stream through decodeAll(), which counts readings in
 * a sink; the last one uses a ReadingDictionary to look at the values themselves. The generator's
 * stats must be read after generateSeconds(), since they describe what has been generated.
 */
#include "decoder/PacketDecoder.h"
#include "decoder/ReadingDictionary.h"
#include "streamgen/StreamGenerator.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

struct Counts {
    std::uint64_t raw = 0;
    std::uint64_t blinks = 0;
    std::uint64_t full = 0;
    // Both extremes start at 0, so a signal that stays above zero leaves minRaw at 0.
    int minRaw = 0;
    int maxRaw = 0;
};

// Counts each kind of reading.
struct CountingSink final : ReadingSink {
    Counts c;
    void rawSample(std::int16_t sample) override {
        // The explicit int is needed because the stored extreme and the 16-bit sample have
        // different types.
        ++c.raw;
        c.minRaw = std::min<int>(c.minRaw, sample);
        c.maxRaw = std::max<int>(c.maxRaw, sample);
    }
    void blink(std::int32_t) override { ++c.blinks; }
    void eegRecord(const EegRecord&) override { ++c.full; }
};

Counts decodeAll(const std::vector<std::uint8_t>& stream) {
    CountingSink sink;
    PacketDecoder decoder(sink);
    // Chunks of the serial reader's size.
    for (std::size_t at = 0; at < stream.size(); at += 1024) {
        decoder.parseByte(
            std::span(stream).subspan(at, std::min<std::size_t>(1024, stream.size() - at)));
    }
    return sink.c;
}

TEST(StreamGenerator, RealisticStreamDecodesToExpectedCounts) {
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        StreamOptions options;
        options.seed = seed;
        options.blinkIntervalSeconds = 2;
        StreamGenerator generator(options);
        const Counts c = decodeAll(generator.generateSeconds(30));
        EXPECT_EQ(c.raw, 30u * 512u);
        EXPECT_EQ(c.full, 30u);
        // One blink fewer than 30 / 2, the same for every seed.
        EXPECT_EQ(generator.stats().blinks, 14u);
        EXPECT_EQ(c.blinks, generator.stats().blinks) << "seed " << seed;
        EXPECT_DOUBLE_EQ(generator.elapsedSeconds(), 30.0);
    }
}

TEST(StreamGenerator, SignalStaysInsideThresholdsWithoutBlinks) {
    StreamOptions options;
    options.blinkIntervalSeconds = 0;
    StreamGenerator generator(options);
    const Counts c = decodeAll(generator.generateSeconds(20));
    EXPECT_EQ(c.blinks, 0u);
    EXPECT_GT(c.minRaw, -200);
    EXPECT_LT(c.maxRaw, 231);
    // Since both extremes start at 0, these two checks require a real swing to each side of zero.
    EXPECT_LT(c.minRaw, -20); // an EEG-like swing, not a flat line
    EXPECT_GT(c.maxRaw, 20);
}

TEST(StreamGenerator, FaultsLoseOnlyTheSpoiledPackets) {
    StreamOptions options;
    options.seed = 7;
    options.badChecksumRate = 0.05;
    options.noiseRate = 0.1;
    StreamGenerator generator(options);
    const Counts c = decodeAll(generator.generateSeconds(20));
    const StreamStats& s = generator.stats();
    // These two checks prove that noise and spoiled packets were really in the stream. Without
    // them the equalities below could hold on a clean stream and show nothing about recovery.
    EXPECT_GT(s.noiseBytes, 0u);
    EXPECT_LT(s.goodRawPackets, s.rawPackets);
    EXPECT_EQ(c.raw, s.goodRawPackets);
    EXPECT_EQ(c.full, s.goodFullPackets);
}

TEST(StreamGenerator, OffHeadQualityAndCountingRaw) {
    StreamOptions options;
    options.signalQuality = 200;
    options.countingRaw = true;
    StreamGenerator generator(options);
    ReadingDictionary data;
    PacketDecoder decoder(data);
    decoder.parseByte(generator.generateSeconds(70)); // past the int16 wrap
    EXPECT_EQ(decoder.poorsignalValue(), 200);
    const ReadingBatch batch = data.takeAndEmpty();
    // The stream has 35840 samples, more than the dictionary keeps. Being full is asserted first,
    // so back() has an element to read.
    ASSERT_EQ(batch.rawEeg.size(), ReadingDictionary::kRawCapacity);
    // Counting starts at 0, so the last sample is number 35839, which wraps to 35839 - 65536 =
    // -29697. Finding it at the back shows that the newest samples are kept when the buffer is
    // full.
    const int last = static_cast<std::int16_t>(70 * 512 - 1);
    EXPECT_EQ(batch.rawEeg.back(), last);
    EXPECT_EQ(batch.data->poorSignalLevel, 200);
}

} // namespace
} // namespace vantrel
