#pragma once

#include "ReadingState.h"

#include <string>

namespace vantrel::monitor {

/// Draws the readings for a person: a full ANSI screen for a terminal, a line for a log.
class ScreenView {
public:
    /// `utf8` picks block characters for the bars, else ASCII.
    explicit ScreenView(bool utf8) : utf8_(utf8) {}

    /// The whole screen: cursor home, every line cleared to its end, rest of screen cleared.
    /// Every line fits in `columns` (the bars shrink, the rest is cut), so none wraps.
    std::string renderScreen(const ReadingState& state, const std::string& title,
                             const std::string& status, Clock::time_point now,
                             int columns = 80) const;

    /// `text` cut to `columns` visible characters: escape sequences take no column, a UTF-8
    /// character takes one; a sequence after the cut is kept, so colours are reset.
    static std::string fitToWidth(const std::string& text, int columns);

    /// One plain status line without escape sequences or line end.
    static std::string renderLine(const ReadingState& state);

    /// Text of a signal quality for people: "good", "no contact", "headset lost", ...
    static std::string signalText(int quality);

private:
    /// A bar of `width` cells filled to `fraction` (0 to 1).
    std::string bar(double fraction, int width) const;

    bool utf8_; ///< draw bars with block characters
};

} // namespace vantrel::monitor
