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
    std::string renderScreen(const ReadingState& state, const std::string& title,
                             const std::string& status, Clock::time_point now) const;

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
