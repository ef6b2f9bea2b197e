/*
 * Turns a ReadingState into text, either a full ANSI screen or one plain log line, and leaves the
 * writing to the caller. renderScreen builds its lines from top to bottom and passes each through
 * one helper that cuts it to the width and erases what an earlier, longer line left behind. Bars
 * are sized from the terminal width before any line is built. Nothing is kept between calls except
 * the choice of block characters or ASCII, so each screen depends on the arguments alone.
 */
#include "ScreenView.h"

#include "platform/Log.h"
#include "platform/NumberFormat.h"

#include <algorithm>
#include <cmath>

namespace vantrel::monitor {
namespace {

// Erases from the cursor to the line end before moving on, so a shorter line leaves no remains of
// the one drawn there before.
constexpr const char* kClearLine = "\x1b[K\n";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kRed = "\x1b[31m";
constexpr int kFullBarWidth = 40;
// The band powers are unsigned 24-bit values spread over decades, so their bars are
// logarithmic, full at 2^24.
const double kBandLogMax = std::log10(16777216.0);

// Both padding helpers count bytes, not visible characters, so they suit plain ASCII text without
// colours. Text already at the width or over it is returned whole.
std::string padRight(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

std::string padLeft(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.insert(0, width - text.size(), ' ');
    }
    return text;
}

std::string orDash(const std::optional<int>& value) {
    return value ? formatInt(*value) : std::string("-");
}

// A dash stands for the time before the first measuring window has passed; after that the rate is
// rounded to a whole number.
std::string rateText(const ReadingState& state) {
    if (!state.rawRate()) {
        return "-";
    }
    return formatInt(std::lround(*state.rawRate()));
}

} // namespace

// The tests run from the special values inwards, which leaves 1 to 50 as fair and 51 to 199 as
// poor.
std::string ScreenView::signalText(int quality) {
    if (quality < 0) {
        return "headset lost";
    }
    if (quality >= 200) {
        return "no contact";
    }
    if (quality == 0) {
        return "good";
    }
    return quality <= 50 ? "fair" : "poor";
}

// Out-of-range fractions are clamped, so callers may pass a raw ratio. With a width of 40, a
// fraction of 0.75 fills 30 cells. The block characters take several bytes each, so the size of
// the result is not its width on screen.
std::string ScreenView::bar(double fraction, int width) const {
    fraction = std::clamp(fraction, 0.0, 1.0);
    int filled = static_cast<int>(std::lround(fraction * width));
    std::string out;
    for (int i = 0; i < width; ++i) {
        if (utf8_) {
            out += i < filled ? "\u2588" : "\u00b7";
        } else {
            out += i < filled ? '#' : '.';
        }
    }
    return out;
}

// Walks the text one unit at a time, a unit being an escape sequence or a whole UTF-8 character,
// so a cut never falls inside either.
std::string ScreenView::fitToWidth(const std::string& text, int columns) {
    std::string out;
    out.reserve(text.size());
    int used = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0x1b) {
            // CSI: ESC [ parameters final-letter; kept whole and never counted.
            std::size_t end = i + 1;
            if (end < text.size() && text[end] == '[') {
                // The bracket has to be skipped first: it lies in the range of final letters
                // itself and would end the search at once.
                ++end;
                while (end < text.size() && !(text[end] >= '@' && text[end] <= '~')) {
                    ++end;
                }
            }
            // The limit matters for a sequence that the end of the text breaks off: what is there
            // is copied, and the next line moves i past the end, which stops the loop.
            out.append(text, i, std::min(end + 1, text.size()) - i);
            i = end + 1;
            continue;
        }
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are taken together with
        // its first byte and counted as one column.
        std::size_t length = 1;
        while (i + length < text.size() &&
               (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) {
            ++length;
        }
        // Past the cut the loop goes on without copying characters, because a colour reset may
        // still follow.
        if (used < columns) {
            out.append(text, i, length);
            ++used;
        }
        i += length;
    }
    return out;
}

// For 80 columns the lines get 79 and the bars their full 40 cells; for 60 columns it is 59 and
// 25. At 30 columns the bars stay at their minimum of 4 and the cut in fitToWidth takes care of
// the rest.
std::string ScreenView::renderScreen(const ReadingState& state, const std::string& title,
                                     const std::string& status, Clock::time_point now,
                                     int columns) const {
    // The last column stays free: a character there makes some terminals wrap at once.
    const int width = std::max(columns - 1, 10);
    // Bars give way first: the texts beside them need about 30 columns.
    const int barWidth = std::clamp(width - 34, 4, kFullBarWidth);
    // Moves the cursor home without erasing: the new screen is drawn over the old one, which
    // avoids a blank moment at each redraw.
    std::string out = "\x1b[H";
    // Every line must go through here, since this is where both the width limit and the erasing
    // are applied.
    auto line = [&out, width](const std::string& text) {
        out += fitToWidth(text, width);
        out += kClearLine;
    };
    line(std::string(kBold) + title + kReset);
    line(status);
    line("");

    std::string signal = "Signal      ";
    if (auto q = state.signal()) {
        // These limits match those in signalText, so colour and word agree; change them together.
        const char* colour = *q < 0 || *q >= 200 ? kRed : (*q == 0 ? kGreen : kYellow);
        // Quality runs from 0 (good) to 200 (no contact): a full bar is a good signal.
        double fraction = *q < 0 ? 0.0 : (200.0 - std::min(*q, 200)) / 200.0;
        signal += padLeft(formatInt(*q), 4) + " " + colour + bar(fraction, barWidth) + kReset +
                  " " + colour + signalText(*q) + kReset;
    } else {
        signal += "   - waiting for the first reading";
    }
    line(signal);
    // A value not yet received shows a dash and an empty bar. Values are taken as percentages, and
    // bar clamps one above 100.
    auto meter = [&](const char* name, const std::optional<int>& value) {
        std::string text = padRight(name, 12) + padLeft(orDash(value), 4) + " ";
        text += bar(value ? *value / 100.0 : 0.0, barWidth);
        line(text);
    };
    meter("Attention", state.attention());
    meter("Meditation", state.meditation());
    line("");

    line("Band powers");
    for (std::size_t i = 0; i < ReadingState::kBandNames.size(); ++i) {
        std::string text = "  " + padRight(std::string(ReadingState::kBandNames[i]), 10);
        if (state.bands()) {
            long long v = (*state.bands())[i];
            // Adding 1 keeps the logarithm of a zero power at 0 instead of minus infinity, and a
            // negative power is drawn as zero though its number is printed as it is. A power of
            // 4095 fills half the bar, as 4096 is 2^12. The bar is 7 cells shorter because the
            // text before it is wider, 22 columns against 17 for the meters.
            text += padLeft(formatInt(v), 9) + " " +
                    bar(std::log10(static_cast<double>(std::max(v, 0LL)) + 1.0) / kBandLogMax,
                        std::max(barWidth - 7, 1));
        } else {
            text += padLeft("-", 9);
        }
        line(text);
    }
    line("");

    std::string blink =
        "Blinks      " + padLeft(formatInt(static_cast<long long>(state.blinks())), 4);
    if (state.lastBlinkAt()) {
        blink += "   last strength " + formatInt(state.lastBlinkStrength());
        // A blink stays marked for a second so a person sees it happen.
        if (now - *state.lastBlinkAt() < std::chrono::seconds(1)) {
            blink += std::string("   ") + kBold + kYellow + "BLINK" + kReset;
        }
    }
    line(blink);

    std::string raw = "Raw         ";
    // Tests the total and not the last connection, so the hint does not come back after a
    // reconnection.
    if (state.rawSamples() == 0) {
        raw += "   - (no raw samples; --raw asks for them)";
    } else {
        raw += padLeft(rateText(state), 4) + " samples/s   last " + orDash(state.lastRaw()) +
               "   total " + formatInt(static_cast<long long>(state.rawSamples()));
    }
    line(raw);
    if (state.rawSamples() > 0) {
        // The wave under its label, across what the terminal has left; the blink marks on
        // the line below point at where each blink arrived.
        const std::string label = "Wave        ";
        // The label is ASCII, so its size is also its width: 80 columns leave 67 cells for the
        // wave.
        const int cells = std::max(width - static_cast<int>(label.size()), 1);
        const Sparkline spark = renderSparkline(state.trace(), cells, utf8_);
        line(label + spark.trace);
        // The same indent as the label keeps each mark under the cell it belongs to.
        line(std::string(label.size(), ' ') + spark.marks);
    }
    // Shown only after the samples were seen counting; before that a jump in the values is just
    // the signal and says nothing about loss.
    if (state.counter().counting()) {
        std::string counter = "            counting: lost " +
                              formatInt(static_cast<long long>(state.counter().lost()));
        if (state.counter().outOfOrder() > 0) {
            counter +=
                ", out of order " + formatInt(static_cast<long long>(state.counter().outOfOrder()));
        }
        line(counter);
    }
    line("");
    line("Records " + formatInt(static_cast<long long>(state.records())) + "   bad lines " +
         formatInt(static_cast<long long>(state.badLines())) + "   (Ctrl-C quits)");
    // The cursor now stands at the start of the line below the last one, so this clears whatever
    // was on the terminal further down.
    out += "\x1b[J";
    return out;
}

// Values not yet received show as a dash. The last blink strength and the lost count are left out
// until there is something to tell, so the line does not have a fixed set of fields.
std::string ScreenView::renderLine(const ReadingState& state) {
    std::string out = "signal ";
    out += state.signal() ? formatInt(*state.signal()) + " (" + signalText(*state.signal()) + ")"
                          : std::string("-");
    out += " | attention " + orDash(state.attention());
    out += " | meditation " + orDash(state.meditation());
    out += " | blinks " + formatInt(static_cast<long long>(state.blinks()));
    if (state.lastBlinkAt()) {
        out += " (last " + formatInt(state.lastBlinkStrength()) + ")";
    }
    out += " | raw " + rateText(state) + "/s";
    if (state.counter().counting()) {
        out += " lost " + formatInt(static_cast<long long>(state.counter().lost()));
    }
    out += " | records " + formatInt(static_cast<long long>(state.records()));
    out += " bad " + formatInt(static_cast<long long>(state.badLines()));
    return out;
}

} // namespace vantrel::monitor
