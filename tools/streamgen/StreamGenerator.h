#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace vantrel {

/// How the generated headset behaves.
struct StreamOptions {
    std::uint64_t seed = 1;          ///< same seed, same stream
    double blinkIntervalSeconds = 4; ///< a blink this often (0: none); at least ~1.2 s apart
    int signalQuality = 0;           ///< value of every 0x02 row: 0 good .. 200 off the head
    int attention = 50;              ///< centre of the attention values (0..100)
    int meditation = 50;             ///< centre of the meditation values (0..100)
    bool countingRaw = false;        ///< raw sample n is n wrapped to int16 (no EEG, no blinks)
    double badChecksumRate = 0;      ///< chance that a packet's checksum is wrong, 0..1
    double noiseRate = 0;            ///< chance of 1..8 noise bytes (never 0xAA) before a packet
};

/// Tallies of what a generator has produced so far.
struct StreamStats {
    std::uint64_t rawPackets = 0;      ///< raw packets, intact or not
    std::uint64_t goodRawPackets = 0;  ///< raw packets with a correct checksum
    std::uint64_t fullPackets = 0;     ///< once-a-second packets, intact or not
    std::uint64_t goodFullPackets = 0; ///< once-a-second packets with a correct checksum
    std::uint64_t blinks = 0;          ///< blinks shaped into the raw signal (started)
    std::uint64_t noiseBytes = 0;      ///< noise bytes inserted
};

/// A realistic headset byte stream: raw packets at 512 per second carrying an EEG-like
/// signal (alpha and theta rhythm over noise) with a blink every few seconds, and after every
/// 512th raw packet one packet with signal quality (0x02), band powers (0x83), attention
/// (0x04) and meditation (0x05). Deterministic for a seed.
class StreamGenerator {
public:
    /// Raw samples per second of the headset.
    static constexpr int kSampleRate = 512;

    /// A generator at time 0.
    explicit StreamGenerator(const StreamOptions& options = {});

    /// The next packet (with any noise bytes before it).
    std::vector<std::uint8_t> next();
    /// Appends the next packet (with any noise bytes before it) to `out`.
    void appendNext(std::vector<std::uint8_t>& out);
    /// All packets of the next `seconds` of stream (seconds * 512 raw packets, rounded, plus
    /// the once-a-second packets that fall due).
    std::vector<std::uint8_t> generateSeconds(double seconds);

    /// Stream time of the next packet, in seconds from the start (raw packets / 512).
    double elapsedSeconds() const { return static_cast<double>(rawIndex_) / kSampleRate; }
    /// What has been produced so far.
    const StreamStats& stats() const { return stats_; }

    /// Frames a payload as a packet: AA AA, length, payload, checksum (payload at most 255).
    static std::vector<std::uint8_t> frame(std::span<const std::uint8_t> payload);
    /// Appends a framed packet of `payload` to `out`; a non-zero `checksumError` is added
    /// to the checksum to spoil it.
    static void appendFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload,
                            std::uint8_t checksumError = 0);

private:
    /// The raw sample at the current index.
    std::int16_t nextSample();
    /// The once-a-second payload.
    void appendFullPacket(std::vector<std::uint8_t>& out, bool spoil);
    /// Inserts noise bytes when the dice say so.
    void maybeNoise(std::vector<std::uint8_t>& out);

    StreamOptions options_;                            ///< behaviour
    std::mt19937_64 rng_;                              ///< every random choice
    std::normal_distribution<double> gauss_{0.0, 1.0}; ///< for the noise floor
    std::uint64_t rawIndex_ = 0;                       ///< raw samples produced
    bool fullDue_ = false;                             ///< the once-a-second packet comes next
    std::uint64_t blinkPeriod_ = 0;                    ///< samples between blink starts, 0 for none
    double alphaPhase_ = 0;                            ///< phase of the alpha rhythm (radians)
    double thetaPhase_ = 0;                            ///< phase of the theta rhythm (radians)
    StreamStats stats_;                                ///< tallies
};

} // namespace vantrel
