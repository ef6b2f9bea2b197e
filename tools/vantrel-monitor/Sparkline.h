#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::monitor {

/// The last seconds of the raw wave and the blinks that arrived among them, for the trace
/// line of the screen. Blink records carry no sample index, so a blink is marked at the
/// sample that had arrived last when its record came.
class RawTrace {
public:
    /// Keeps the last `capacity` samples (4 s at 512 Hz by default).
    explicit RawTrace(std::size_t capacity = 2048);

    void addSample(int value);
    void addBlink();
    /// Forgets everything (a new connection, a lost headset).
    void clear();

    /// The kept samples, oldest first.
    std::vector<int> samples() const;
    /// Indices into samples() of the kept blinks, oldest first.
    std::vector<std::size_t> blinks() const;

private:
    std::vector<int> ring_;             ///< capacity slots, written at next_
    std::size_t next_ = 0;              ///< the slot the next sample goes to
    std::uint64_t total_ = 0;           ///< samples ever added
    std::vector<std::uint64_t> blinks_; ///< sample totals at each blink, oldest first
};

/// The trace drawn in `width` cells, and under it the line of blink marks.
struct Sparkline {
    std::string trace;
    std::string marks;
};

/// Draws `trace` across `width` cells, scaled to the smallest and largest sample shown. With
/// `utf8` each cell is a braille character of two columns whose dots span each column's
/// lowest to highest sample; otherwise each cell is one ASCII character for its mean.
/// Fewer samples than columns fill from the left.
Sparkline renderSparkline(const RawTrace& trace, int width, bool utf8);

} // namespace vantrel::monitor
