/*
 * Builds a synthetic headset byte stream one packet at a time. Each step may first add noise
 * bytes, then decides whether the checksum is to be spoiled, and then emits either a raw sample
 * or, once 512 more raw samples have gone out, the packet with signal quality, band powers and
 * meters. The raw sample index is the clock: it sets the blink positions, the counting values and
 * the moment the larger packet falls due. Random choices all draw from one generator, so the order
 * of the draws is part of what makes a seed repeatable, and moving one changes the stream that
 * follows.
 */
#include "streamgen/StreamGenerator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantrel {
namespace {

// A blink: a positive lobe then a deeper-than-threshold negative one, each a half sine.
constexpr int kLobeSamples = 40;
constexpr double kUpPeak = 620.0;
constexpr double kDownPeak = -430.0;
constexpr int kBlinkSamples = 2 * kLobeSamples;
// The detector needs a full window after the start before it judges anything.
constexpr std::uint64_t kMinBlinkPeriod = 600;

// Gives the blink's contribution for offsets 0 to 79: 0 to 39 form the positive lobe, 40 to 79 the
// negative one. The half-sample shift centres each lobe, so offset 0 gives about 24 and offsets 19
// and 20 both come close to the peak of 620.
double blinkShape(std::uint64_t offset) {
    const double pi = std::numbers::pi;
    if (offset < kLobeSamples) {
        return kUpPeak * std::sin(pi * (static_cast<double>(offset) + 0.5) / kLobeSamples);
    }
    const auto o = static_cast<double>(offset - kLobeSamples);
    return kDownPeak * std::sin(pi * (o + 0.5) / kLobeSamples);
}

} // namespace

StreamGenerator::StreamGenerator(const StreamOptions& options)
    : options_(options), rng_(options.seed) {
    // The period stays 0, meaning no blinks, for counting samples or a signal quality value above
    // 50. Otherwise 4 seconds become 2048 samples, while 0.5 seconds would be 256 and is raised to
    // 600.
    if (options_.blinkIntervalSeconds > 0 && !options_.countingRaw &&
        options_.signalQuality <= 50) {
        blinkPeriod_ = std::max<std::uint64_t>(
            kMinBlinkPeriod,
            static_cast<std::uint64_t>(std::llround(options_.blinkIntervalSeconds * kSampleRate)));
    }
}

void StreamGenerator::appendFrame(std::vector<std::uint8_t>& out,
                                  std::span<const std::uint8_t> payload,
                                  std::uint8_t checksumError) {
    std::uint32_t sum = 0;
    out.push_back(0xAA);
    out.push_back(0xAA);
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    for (const std::uint8_t b : payload) {
        out.push_back(b);
        sum += b;
    }
    // The checksum is the inverted low byte of the payload sum. For the payload 80 02 01 00 the
    // sum is 0x83 and the checksum 0x7C; a checksumError of 1 makes it 0x7D. The cast wraps 0xFF +
    // 1 to 0, which is still wrong for the payload.
    out.push_back(static_cast<std::uint8_t>((~sum & 0xFF) + checksumError));
}

std::vector<std::uint8_t> StreamGenerator::frame(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 4);
    appendFrame(out, payload);
    return out;
}

std::int16_t StreamGenerator::nextSample() {
    if (options_.countingRaw) {
        // Only the low 16 bits count, so sample 32767 is followed by -32768 and the sequence
        // repeats after 65536 samples.
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(rawIndex_));
    }
    const double pi = std::numbers::pi;
    // Frequencies drift a little so the rhythm is not a pure tone.
    alphaPhase_ += 2 * pi * (10.0 + 0.5 * gauss_(rng_) * 0.1) / kSampleRate;
    // Phases are summed step by step rather than computed from rawIndex_, so a drifting frequency
    // bends the wave without a jump.
    thetaPhase_ += 2 * pi * 6.0 / kSampleRate;
    double value = 30.0 * std::sin(alphaPhase_) + 12.0 * std::sin(thetaPhase_) + 8.0 * gauss_(rng_);
    // The first blink starts one whole period into the stream; without the lower bound, index 0
    // would also count as a blink start.
    if (blinkPeriod_ > 0 && rawIndex_ >= blinkPeriod_) {
        const std::uint64_t offset = rawIndex_ % blinkPeriod_;
        if (offset == 0) {
            ++stats_.blinks;
        }
        if (offset < kBlinkSamples) {
            value += blinkShape(offset);
        }
    }
    return static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}

void StreamGenerator::maybeNoise(std::vector<std::uint8_t>& out) {
    // A rate of 0 returns before a number is drawn, so switching noise off takes nothing from
    // rng_.
    if (options_.noiseRate <= 0 ||
        std::uniform_real_distribution<double>(0, 1)(rng_) >= options_.noiseRate) {
        return;
    }
    const int count = std::uniform_int_distribution<int>(1, 8)(rng_);
    for (int n = 0; n < count; ++n) {
        // Never a sync byte, so every intact packet after the noise still frames.
        auto b = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 254)(rng_));
        // Shifts the upper values by one to leave a gap at 0xAA: 0xA9 stays, 0xAA becomes 0xAB and
        // 254 becomes 255.
        out.push_back(b >= 0xAA ? static_cast<std::uint8_t>(b + 1) : b);
    }
    stats_.noiseBytes += static_cast<std::uint64_t>(count);
}

void StreamGenerator::appendFullPacket(std::vector<std::uint8_t>& out, bool spoil) {
    // The array holds exactly the five rows written below: quality (2 bytes), band header (2),
    // eight 3-byte powers (24), attention (2) and meditation (2). A new row needs more room here.
    std::uint8_t p[2 + 2 + 24 + 2 + 2];
    std::size_t n = 0;
    p[n++] = 0x02;
    p[n++] = static_cast<std::uint8_t>(std::clamp(options_.signalQuality, 0, 255));
    p[n++] = 0x83;
    p[n++] = 24;
    // Band powers fall off with frequency, as in real EEG, with a random spread.
    static constexpr double kScale[8] = {900000, 400000, 120000, 90000, 50000, 40000, 20000, 10000};
    for (const double scale : kScale) {
        const double f = std::uniform_real_distribution<double>(0.3, 1.7)(rng_);
        const auto value =
            static_cast<std::uint32_t>(std::min(scale * f, static_cast<double>(0xFFFFFF)));
        // Each power goes out as three bytes, highest first, which is why it is capped at 0xFFFFFF
        // above.
        p[n++] = static_cast<std::uint8_t>(value >> 16);
        p[n++] = static_cast<std::uint8_t>(value >> 8);
        p[n++] = static_cast<std::uint8_t>(value);
    }
    auto meter = [this](int centre) {
        const int value = centre + std::uniform_int_distribution<int>(-15, 15)(rng_);
        // The lower limit is 1, so even a centre of 0 never yields 0; a centre of 50 yields 35 to
        // 65.
        return static_cast<std::uint8_t>(std::clamp(value, 1, 100));
    };
    p[n++] = 0x04;
    p[n++] = meter(options_.attention);
    p[n++] = 0x05;
    p[n++] = meter(options_.meditation);
    appendFrame(out, std::span<const std::uint8_t>(p, n), spoil ? 1 : 0);
}

void StreamGenerator::appendNext(std::vector<std::uint8_t>& out) {
    maybeNoise(out);
    const bool spoil = options_.badChecksumRate > 0 && std::uniform_real_distribution<double>(0, 1)(
                                                           rng_) < options_.badChecksumRate;
    // A due packet takes the place of a raw one in this call and leaves rawIndex_ alone, so stream
    // time does not advance.
    if (fullDue_) {
        fullDue_ = false;
        appendFullPacket(out, spoil);
        ++stats_.fullPackets;
        stats_.goodFullPackets += spoil ? 0 : 1;
        return;
    }
    const auto sample = static_cast<std::uint16_t>(nextSample());
    const std::uint8_t p[4] = {0x80, 0x02, static_cast<std::uint8_t>(sample >> 8),
                               static_cast<std::uint8_t>(sample)};
    appendFrame(out, p, spoil ? 1 : 0);
    ++rawIndex_;
    ++stats_.rawPackets;
    stats_.goodRawPackets += spoil ? 0 : 1;
    if (rawIndex_ % kSampleRate == 0) {
        fullDue_ = true;
    }
}

std::vector<std::uint8_t> StreamGenerator::next() {
    std::vector<std::uint8_t> out;
    appendNext(out);
    return out;
}

std::vector<std::uint8_t> StreamGenerator::generateSeconds(double seconds) {
    const auto target =
        rawIndex_ + static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds) * kSampleRate));
    std::vector<std::uint8_t> out;
    // A framed raw packet takes 8 bytes (two sync, length, four payload, checksum), and the extra
    // 64 cover one 36-byte full packet. This is only an estimate; noise or longer spans make the
    // vector grow.
    out.reserve((target - rawIndex_) * 8 + 64);
    // The once-a-second packet that falls due with the last raw sample belongs to this span.
    while (rawIndex_ < target || fullDue_) {
        appendNext(out);
    }
    return out;
}

} // namespace vantrel
