/*
 * Orders version texts and uses that order to decide whether a start may go on over the version
 * kept in the user defaults. The comparison walks both texts in step, handing over to a digit-run
 * helper wherever both stand on a digit and comparing single bytes elsewhere. The guard compares
 * only a stored text that passes the syntax check; otherwise it writes the running version and
 * synchronises.
 */
#include "update/VersionCompare.h"

#include "platform/UserDefaults.h"

namespace relay {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Compares the digit runs starting at i and j by value without converting them, so that no
// length of run can overflow; advances both past their runs.
std::strong_ordering compareDigitRuns(std::string_view a, std::size_t& i, std::string_view b,
                                      std::size_t& j) {
    // The last digit of a run is kept even when it is zero, so "00" and "0" both leave "0" and
    // compare equal.
    while (i < a.size() && a[i] == '0' && i + 1 < a.size() && isDigit(a[i + 1])) {
        ++i;
    }
    while (j < b.size() && b[j] == '0' && j + 1 < b.size() && isDigit(b[j + 1])) {
        ++j;
    }
    const std::size_t startA = i;
    const std::size_t startB = j;
    while (i < a.size() && isDigit(a[i])) {
        ++i;
    }
    while (j < b.size() && isDigit(b[j])) {
        ++j;
    }
    const std::string_view runA = a.substr(startA, i - startA);
    const std::string_view runB = b.substr(startB, j - startB);
    // Without leading zeros the longer run is the larger number: "10" beats "9" by length, while
    // "12" and "19" need the digit comparison.
    if (runA.size() != runB.size()) {
        return runA.size() <=> runB.size();
    }
    return runA.compare(runB) <=> 0;
}

} // namespace

std::strong_ordering compareVersionNumeric(std::string_view left, std::string_view right) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() && j < right.size()) {
        if (isDigit(left[i]) && isDigit(right[j])) {
            const auto order = compareDigitRuns(left, i, right, j);
            if (order != 0) {
                return order;
            }
            continue;
        }
        // Unsigned bytes keep the order independent of whether the platform's char is signed.
        const auto a = static_cast<unsigned char>(left[i]);
        const auto b = static_cast<unsigned char>(right[j]);
        if (a != b) {
            return a <=> b;
        }
        ++i;
        ++j;
    }
    // At least one text is used up here. Remainders are compared, not whole lengths, so "01"
    // equals "1", while "2.0" against "2.0.1" gives 0 against 2: lower.
    return (left.size() - i) <=> (right.size() - j);
}

bool isVersionText(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    // A trailing point moves start to the end of the text, so "1." fails the bounds test on the
    // next round.
    for (std::size_t start = 0;;) {
        const auto dot = text.find('.', start);
        if (start >= text.size() || !isDigit(text[start])) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

VersionGuardOutcome applyVersionGuard(vantrel::UserDefaults& defaults, const std::string& version) {
    using Kind = VersionGuardOutcome::Kind;
    const auto stored = defaults.objectForKey("defaultVersion");
    const std::string* text = stored ? stored->get<std::string>() : nullptr;
    // A valid stored version is never overwritten, even a lower one: "2.9" stays stored when
    // "2.10" starts.
    if (text != nullptr && isVersionText(*text)) {
        return {compareVersionNumeric(*text, version) == std::strong_ordering::greater
                    ? Kind::Newer
                    : Kind::Accepted,
                *text};
    }
    defaults.setObjectForKey(vantrel::PlistValue(version), "defaultVersion");
    defaults.synchronize();
    if (!stored) {
        return {Kind::Recorded, {}};
    }
    return {Kind::Repaired, text != nullptr ? *text : std::string("(not a text)")};
}

} // namespace relay
