#include "StreamSource.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vantrel::sim {
namespace {

// A stall longer than this (a stopped process, a suspended machine) is not made up for:
// the stream's clock moves on instead of bursting seconds of packets at once.
constexpr auto kMaxBacklog = std::chrono::milliseconds(500);

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

} // namespace

GeneratedSource::GeneratedSource(const StreamOptions& options, Clock::time_point start)
    : generator_(options), start_(start) {}

Clock::time_point GeneratedSource::nextDue() const {
    return start_ + seconds(generator_.elapsedSeconds());
}

void GeneratedSource::take(Clock::time_point now, std::vector<std::uint8_t>& out) {
    if (now - nextDue() > kMaxBacklog) {
        start_ = now - seconds(generator_.elapsedSeconds());
    }
    // The once-a-second packet has the stream time of the raw packet after it, so the two
    // go out together.
    while (nextDue() <= now) {
        generator_.appendNext(out);
    }
}

ReplaySource::ReplaySource(std::vector<std::uint8_t> bytes, bool loop, Clock::time_point start)
    : bytes_(std::move(bytes)), loop_(loop), start_(start) {}

Clock::time_point ReplaySource::dueOf(std::uint64_t index) const {
    return start_ + seconds(static_cast<double>(index) / kBytesPerSecond);
}

Clock::time_point ReplaySource::nextDue() const {
    if (finished()) {
        return Clock::time_point::max();
    }
    std::uint64_t next = sent_ + kChunk;
    if (!loop_ && next > bytes_.size()) {
        next = bytes_.size();
    }
    return dueOf(next);
}

void ReplaySource::take(Clock::time_point now, std::vector<std::uint8_t>& out) {
    if (finished()) {
        return;
    }
    if (now - dueOf(sent_) > kMaxBacklog) {
        start_ = now - seconds(static_cast<double>(sent_) / kBytesPerSecond);
    }
    auto elapsed = std::chrono::duration<double>(now - start_).count();
    auto due = static_cast<std::uint64_t>(elapsed * kBytesPerSecond);
    if (!loop_ && due > bytes_.size()) {
        due = bytes_.size();
    }
    for (; sent_ < due; ++sent_) {
        out.push_back(bytes_[sent_ % bytes_.size()]);
    }
}

std::vector<std::uint8_t> readFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return {};
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        error = path + " is empty";
    }
    return bytes;
}

} // namespace vantrel::sim
