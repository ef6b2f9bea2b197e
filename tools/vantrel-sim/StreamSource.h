#pragma once

#include "streamgen/StreamGenerator.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::sim {

/// The monotonic clock that paces the stream.
using Clock = std::chrono::steady_clock;

/// Bytes that fall due over time, as a headset's line delivers them.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    /// Appends every byte due by `now` to `out`.
    virtual void take(Clock::time_point now, std::vector<std::uint8_t>& out) = 0;
    /// When the next bytes fall due; Clock::time_point::max() when none will.
    virtual Clock::time_point nextDue() const = 0;
};

/// The generated headset stream: each packet at its own time, 512 raw packets a second.
class GeneratedSource : public StreamSource {
public:
    /// A stream that starts at `start`.
    GeneratedSource(const StreamOptions& options, Clock::time_point start);
    void take(Clock::time_point now, std::vector<std::uint8_t>& out) override;
    Clock::time_point nextDue() const override;

private:
    StreamGenerator generator_; ///< the packets
    Clock::time_point start_;   ///< when stream time 0 was
};

/// A captured byte file at the line rate, 57600 baud 8N1: 5760 bytes a second.
class ReplaySource : public StreamSource {
public:
    /// Bytes per second on the headset's line.
    static constexpr double kBytesPerSecond = 5760.0;
    /// Bytes written at a time: about 2 ms of line.
    static constexpr std::size_t kChunk = 12;

    /// Replays `bytes` (not empty) from `start`, over and over when `loop`.
    ReplaySource(std::vector<std::uint8_t> bytes, bool loop, Clock::time_point start);
    void take(Clock::time_point now, std::vector<std::uint8_t>& out) override;
    Clock::time_point nextDue() const override;
    /// Whether a replay without loop has sent its last byte.
    bool finished() const { return !loop_ && sent_ >= bytes_.size(); }

private:
    /// The time byte number `index` of the whole replay is due.
    Clock::time_point dueOf(std::uint64_t index) const;

    std::vector<std::uint8_t> bytes_; ///< the capture
    bool loop_;                       ///< start again at the end
    Clock::time_point start_;         ///< when byte 0 was due
    std::uint64_t sent_ = 0;          ///< bytes handed out in total
};

/// Reads a whole file; empty with `error` set when it cannot.
std::vector<std::uint8_t> readFile(const std::string& path, std::string& error);

} // namespace vantrel::sim
