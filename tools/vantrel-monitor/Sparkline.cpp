/*
 * Keeps the newest raw samples in a ring and draws them as one line of text with blink marks
 * below. Blinks are stored as running sample numbers, not ring positions, so they stay valid while
 * the ring turns and are dropped once their sample is overwritten. renderSparkline takes both from
 * the trace oldest first, shares the samples out over the columns and scales them to the lowest
 * and highest value present. Samples and blinks use the same column mapping, which keeps a mark
 * under its place in the wave.
 */
#include "Sparkline.h"

#include <algorithm>

namespace vantrel::monitor {
namespace {

/// The UTF-8 form of a code point of the Basic Multilingual Plane.
void appendUtf8(std::string& out, char32_t c) {
    // The size of the code point decides between one, two and three bytes; U+25B2 takes three and
    // becomes E2 96 B2.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

/// The braille dots of the left and right column, bottom row first.
constexpr unsigned kLeftDots[4] = {0x40, 0x04, 0x02, 0x01};
constexpr unsigned kRightDots[4] = {0x80, 0x20, 0x10, 0x08};

/// A sample's row among `rows`, 0 at the bottom.
int rowOf(int value, int low, int high, int rows) {
    // A flat wave has no range to scale by, so it is drawn in the middle.
    if (high <= low) {
        return rows / 2;
    }
    const long long span = static_cast<long long>(high) - low;
    // Dividing by span + 1 keeps the highest value inside the top row: with values 0 to 99 and 4
    // rows, 99 gives 396 / 100 = 3. The wide type keeps the difference and the product from
    // overflowing int.
    const long long row = (static_cast<long long>(value) - low) * rows / (span + 1);
    return static_cast<int>(std::clamp<long long>(row, 0, rows - 1));
}

} // namespace

// At least one slot is needed, because the positions are taken modulo the ring size.
RawTrace::RawTrace(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

void RawTrace::addSample(int value) {
    ring_[next_] = value;
    next_ = (next_ + 1) % ring_.size();
    ++total_;
    // Number of the oldest sample still held: with 4 slots and 6 samples taken, samples 0 and 1
    // are gone and this is 2.
    const std::uint64_t oldest = total_ > ring_.size() ? total_ - ring_.size() : 0;
    // Blinks are added in rising order, so it is enough to look at the front.
    while (!blinks_.empty() && blinks_.front() < oldest) {
        blinks_.erase(blinks_.begin());
    }
}

// A blink is tied to the newest sample. Before the first sample there is nothing to tie it to, and
// it is not kept.
void RawTrace::addBlink() {
    if (total_ > 0) {
        blinks_.push_back(total_ - 1);
    }
}

// The old values stay in the ring but cannot be reached, as samples() reads no more than total_ of
// them.
void RawTrace::clear() {
    next_ = 0;
    total_ = 0;
    blinks_.clear();
}

std::vector<int> RawTrace::samples() const {
    const std::size_t count = std::min<std::uint64_t>(total_, ring_.size());
    std::vector<int> out;
    out.reserve(count);
    // Steps back from the next write position to the oldest sample; adding the size first keeps
    // the unsigned subtraction from going below zero. With 4 slots and 6 samples taken, next_ is 2
    // and the order is 2, 3, 0, 1.
    const std::size_t start = (next_ + ring_.size() - count) % ring_.size();
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(ring_[(start + i) % ring_.size()]);
    }
    return out;
}

std::vector<std::size_t> RawTrace::blinks() const {
    const std::uint64_t oldest = total_ > ring_.size() ? total_ - ring_.size() : 0;
    std::vector<std::size_t> out;
    for (auto at : blinks_) {
        // Turns the running number into an index into samples(). It cannot go below zero, since
        // addSample drops the blinks older than this.
        out.push_back(static_cast<std::size_t>(at - oldest));
    }
    return out;
}

Sparkline renderSparkline(const RawTrace& trace, int width, bool utf8) {
    Sparkline out;
    if (width <= 0) {
        return out;
    }
    const auto samples = trace.samples();
    // A braille cell has two columns of dots, so UTF-8 output shows twice as many columns in the
    // same width.
    const int columns = utf8 ? width * 2 : width;
    // Each column takes an equal share of the samples, the shares differing by one at most so
    // the trace reaches the last column; with fewer samples than columns the trace fills
    // from the left, one sample a column.
    const std::size_t columnCount = static_cast<std::size_t>(columns);
    const auto columnOf = [&](std::size_t i) {
        // With 1000 samples and 134 columns, the last sample, 999, lands in column 133.
        return samples.size() <= columnCount ? i : i * columnCount / samples.size();
    };
    const auto [lowIt, highIt] = std::minmax_element(samples.begin(), samples.end());
    const int low = samples.empty() ? 0 : *lowIt;
    const int high = samples.empty() ? 0 : *highIt;

    struct Span {
        bool any = false;
        int min = 0;
        int max = 0;
        long long sum = 0;
        std::size_t count = 0;
    };
    std::vector<Span> spans(static_cast<std::size_t>(columns));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto& s = spans[std::min<std::size_t>(columnOf(i), spans.size() - 1)];
        // The first sample of a column sets both limits; the initial zeros must not count as
        // values.
        s.min = s.any ? std::min(s.min, samples[i]) : samples[i];
        s.max = s.any ? std::max(s.max, samples[i]) : samples[i];
        s.any = true;
        s.sum += samples[i];
        ++s.count;
    }

    std::vector<bool> marked(static_cast<std::size_t>(width), false);
    for (auto at : trace.blinks()) {
        const std::size_t column = columnOf(at);
        const std::size_t cell = utf8 ? column / 2 : column;
        // Several blinks in one cell share a single mark.
        marked[std::min<std::size_t>(cell, marked.size() - 1)] = true;
    }

    for (int cell = 0; cell < width; ++cell) {
        if (utf8) {
            unsigned dots = 0;
            for (int half = 0; half < 2; ++half) {
                const auto& s = spans[static_cast<std::size_t>(cell * 2 + half)];
                if (!s.any) {
                    continue;
                }
                // Fills every row from the column's lowest to its highest sample, so a short spike
                // stays visible however many samples share the column.
                for (int row = rowOf(s.min, low, high, 4); row <= rowOf(s.max, low, high, 4);
                     ++row) {
                    dots |= half == 0 ? kLeftDots[row] : kRightDots[row];
                }
            }
            // A cell without samples becomes a plain space.
            appendUtf8(out.trace, dots == 0 ? U' ' : static_cast<char32_t>(0x2800 + dots));
            if (marked[static_cast<std::size_t>(cell)]) {
                appendUtf8(out.marks, U'\u25B2');
            } else {
                out.marks += ' ';
            }
        } else {
            static constexpr char kLevels[] = "_.-~'";
            const auto& s = spans[static_cast<std::size_t>(cell)];
            // ASCII has one character a column, so the average picks one of five heights and a
            // short spike is flattened. An average lies between low and high, so the row stays
            // inside kLevels.
            out.trace +=
                s.any ? kLevels[rowOf(static_cast<int>(s.sum / static_cast<long long>(s.count)),
                                      low, high, 5)]
                      : ' ';
            out.marks += marked[static_cast<std::size_t>(cell)] ? '^' : ' ';
        }
    }
    // Trailing blanks carry nothing on a screen line.
    out.marks.erase(out.marks.find_last_not_of(' ') + 1);
    return out;
}

} // namespace vantrel::monitor
