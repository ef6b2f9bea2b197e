// Decoding throughput of a realistic headset stream, beside memcpy as the ceiling, and the
// blink detector's cost per sample.

#include "decoder/BlinkDetector.h"
#include "decoder/PacketDecoder.h"
#include "decoder/ReadingDictionary.h"
#include "platform/Log.h"
#include "streamgen/StreamGenerator.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The decoder logs every blink; the figures should not include a terminal's speed.
const bool kQuietLog = [] {
    vantrel::setLogSink([](std::string_view) {});
    return true;
}();

const std::vector<std::uint8_t>& realisticStream() {
    // 60 s of headset: 30720 raw packets, 60 full packets, a blink every 3 s.
    static const std::vector<std::uint8_t> stream = [] {
        vantrel::StreamOptions options;
        options.blinkIntervalSeconds = 3;
        vantrel::StreamGenerator generator(options);
        return generator.generateSeconds(60);
    }();
    return stream;
}

constexpr double kRawPerStream = 60.0 * 512.0;

void BM_DecodeStream(benchmark::State& state) {
    const auto& stream = realisticStream();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    vantrel::ReadingDictionary data;
    vantrel::PacketDecoder decoder(data);
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - at);
            benchmark::DoNotOptimize(
                decoder.parseByte(std::span<const std::uint8_t>(stream.data() + at, n)));
        }
        // The link takes a batch every 20 ms; here the queue is emptied once per pass.
        data.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["ns_per_raw"] =
        benchmark::Counter(kRawPerStream * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// 1024 is the serial reader's chunk; 64 KiB is a capture file read in big blocks.
BENCHMARK(BM_DecodeStream)->Arg(1024)->Arg(65536);

// Decoding plus writing every record's text once, as the fan-out does for one client format:
// the whole way from bytes to what a client receives.
class RecordTexts final : public vantrel::ReadingSink {
public:
    void rawSample(std::int16_t sample) override { vantrel::appendRawRecord(text, sample); }
    void blink(std::int32_t strength) override { vantrel::appendBlinkRecord(text, strength); }
    void eegRecord(const vantrel::EegRecord& record) override {
        vantrel::appendEegRecord(text, record);
    }
    std::string text;
};

void BM_DecodeStreamWithRecordTexts(benchmark::State& state) {
    const auto& stream = realisticStream();
    RecordTexts texts;
    vantrel::PacketDecoder decoder(texts);
    std::size_t seen = 0;
    for (auto _ : state) {
        decoder.parseByte(stream);
        seen += texts.text.size();
        texts.text.clear();
    }
    benchmark::DoNotOptimize(seen);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodeStreamWithRecordTexts);

void BM_MemcpyCeiling(benchmark::State& state) {
    const auto& stream = realisticStream();
    std::vector<std::uint8_t> copy(stream.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), stream.data(), stream.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpyCeiling);

void BM_BlinkDetector(benchmark::State& state) {
    // The raw samples of the realistic stream, blinks included.
    std::vector<std::int16_t> samples;
    {
        struct Samples final : vantrel::ReadingSink {
            std::vector<std::int16_t>& out;
            explicit Samples(std::vector<std::int16_t>& o) : out(o) {}
            void rawSample(std::int16_t sample) override { out.push_back(sample); }
            void blink(std::int32_t) override {}
            void eegRecord(const vantrel::EegRecord&) override {}
        } sink(samples);
        vantrel::PacketDecoder decoder(sink);
        decoder.parseByte(realisticStream());
    }
    vantrel::BlinkDetector detector;
    std::int64_t blinks = 0;
    for (auto _ : state) {
        for (const std::int16_t s : samples) {
            blinks += detector.detectBlinkWithPoorSignalEegValue(0, s) > 0;
        }
    }
    benchmark::DoNotOptimize(blinks);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations() * samples.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BlinkDetector);

} // namespace
