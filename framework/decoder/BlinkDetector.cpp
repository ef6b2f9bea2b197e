#include "decoder/BlinkDetector.h"

#include <cmath>

namespace vantrel {
namespace {

bool isAbove(std::int32_t v) {
    return v >= 231;
}
bool isBelow(std::int32_t v) {
    return v <= -201;
}

// Marks only age while an excursion lasts, and one in states 2/3 or 5/6 can last for ever.
// Past this floor a mark no longer points into the window, so holding it there keeps every
// comparison's outcome and stops the 16-bit value from wrapping back into range.
constexpr std::int16_t kMarkFloor = -1024;

void age(std::int16_t& mark) {
    if (mark > kMarkFloor) {
        --mark;
    }
}

} // namespace

void BlinkDetector::startExcursion() {
    blinkStart_ = -1;
    innerLow_ = -1;
    innerHigh_ = -1;
    outerHigh_ = -1;
    blinkEnd_ = -1;
    outerLow_ = kWindow - 1;
}

std::int32_t BlinkDetector::detectBlinkWithPoorSignalEegValue(std::int32_t poorSignal,
                                                              std::int32_t eegValue) {
    if (poorSignal > 50) {
        bufferCounter_ = 0;
        outerLow_ = innerLow_ = innerHigh_ = outerHigh_ = -1;
        state_ = 0;
        return 0;
    }

    // Window index 0 drops out and the sample becomes index 511.
    ring_[head_] = static_cast<std::int16_t>(eegValue);
    head_ = (head_ + 1) & (kWindow - 1);

    if (bufferCounter_ <= kWindow - 1) {
        ++bufferCounter_;
        if (bufferCounter_ < kWindow) {
            return 0;
        }
    }

    const std::int32_t v = eegValue;
    const std::int32_t prev = sampleAt(kWindow - 2);

    switch (state_) {
    case 0:
        if (isAbove(v)) {
            startExcursion();
            maxValue_ = static_cast<std::int16_t>(v);
            state_ = 1;
        }
        if (isBelow(v)) {
            startExcursion();
            minValue_ = static_cast<std::int16_t>(v);
            state_ = 4;
        }
        return 0;

    case 1:
        if (511 - outerLow_ > 120 || outerLow_ <= 0) {
            // Too old: the excursion ends, but this sample may still start a second lobe.
            state_ = 0;
        }
        age(outerLow_);
        if (!isAbove(v) && isAbove(prev)) {
            innerLow_ = 510;
        } else {
            age(innerLow_);
        }
        if (v > maxValue_) {
            maxValue_ = static_cast<std::int16_t>(v);
        }
        if (!isBelow(v)) {
            return 0;
        }
        innerHigh_ = 511;
        minValue_ = static_cast<std::int16_t>(v);
        state_ = (innerHigh_ - innerLow_ > 44) ? 0 : 2;
        return 0;

    case 2:
        age(outerLow_);
        age(innerLow_);
        age(innerHigh_);
        if (!isBelow(v) && isBelow(prev)) {
            outerHigh_ = 510;
            state_ = 3;
        } else {
            age(outerHigh_);
        }
        if (v < minValue_) {
            minValue_ = static_cast<std::int16_t>(v);
        }
        if (511 - outerLow_ >= 121) {
            outerHigh_ = 511;
            state_ = 3;
        }
        return 0;

    case 3:
        age(outerLow_);
        age(innerLow_);
        age(innerHigh_);
        if (isBelow(v)) {
            state_ = 2;
        } else {
            age(outerHigh_);
        }
        if (511 - outerHigh_ > 25 || v >= 34) {
            blinkEnd_ = 511;
        }
        if (blinkEnd_ <= 0) {
            return 0;
        }
        return evaluate(true);

    case 4:
        if (511 - outerLow_ > 120 || outerLow_ <= 0) {
            state_ = 0;
            return 0;
        }
        age(outerLow_);
        if (!isBelow(v) && isBelow(prev)) {
            innerLow_ = 510;
        } else {
            age(innerLow_);
        }
        if (v < minValue_) {
            minValue_ = static_cast<std::int16_t>(v);
        }
        if (!isAbove(v)) {
            return 0;
        }
        innerHigh_ = 511;
        maxValue_ = static_cast<std::int16_t>(v);
        state_ = (innerHigh_ - innerLow_ > 44) ? 0 : 5;
        return 0;

    case 5:
        age(outerLow_);
        age(innerLow_);
        age(innerHigh_);
        if (!isAbove(v) && isAbove(prev)) {
            outerHigh_ = 510;
            state_ = 6;
        } else {
            age(outerHigh_);
        }
        if (v > maxValue_) {
            maxValue_ = static_cast<std::int16_t>(v);
        }
        if (511 - outerLow_ >= 121) {
            outerHigh_ = 511;
            state_ = 6;
        }
        return 0;

    case 6:
        age(outerLow_);
        age(innerLow_);
        age(innerHigh_);
        if (isAbove(v)) {
            state_ = 5;
        } else {
            age(outerHigh_);
        }
        if (511 - outerHigh_ > 25 || v <= 32) {
            blinkEnd_ = 511;
        }
        if (blinkEnd_ <= 0) {
            return 0;
        }
        return evaluate(false);

    default:
        state_ = 0;
        return 0;
    }
}

std::int32_t BlinkDetector::evaluate(bool startBelow33) {
    state_ = 0;

    // The candidate starts at the first sample near rest at or before the excursion's start.
    bool found = false;
    for (int j = 0; j <= 24 && !found; ++j) {
        const int index = outerLow_ - j;
        if (index < 0 || index > kWindow - 1) {
            // The excursion began before the window: it cannot be judged.
            return 0;
        }
        blinkStart_ = static_cast<std::int16_t>(index);
        const std::int16_t s = sampleAt(index);
        found = startBelow33 ? (s < 33) : (s > 33);
    }

    blinkStrength_ = static_cast<std::int16_t>(maxValue_ - minValue_);
    if (blinkStrength_ <= 499) {
        return 0;
    }

    std::int32_t sum = 0;
    for (int i = blinkStart_; i <= blinkEnd_; ++i) {
        sum += sampleAt(i);
    }
    average_ =
        std::fabs(static_cast<double>(sum) / static_cast<double>(blinkEnd_ - blinkStart_ + 1));
    if (average_ > 200.0) {
        return 0;
    }
    if (blinkEnd_ - blinkStart_ <= 49) {
        return 0;
    }
    const std::int16_t first = sampleAt(blinkStart_);
    if (isBelow(first) || isAbove(first)) {
        return 0;
    }
    const std::int16_t last = sampleAt(blinkEnd_);
    if (isBelow(last) || isAbove(last)) {
        return 0;
    }
    return (blinkStrength_ / 16) & 0xFF;
}

} // namespace vantrel
