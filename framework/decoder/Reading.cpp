#include "decoder/Reading.h"

#include <charconv>
#include <string_view>

namespace vantrel {
namespace {

// std::to_chars never looks at the locale.
void appendNumber(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

} // namespace

void appendRawRecord(std::string& out, std::int32_t sample) {
    // Formed in place: this runs for every sample and every format a batch goes out in.
    constexpr std::string_view prefix = "{\"rawEeg\":";
    char buf[kRawRecordMaxSize + 8];
    prefix.copy(buf, prefix.size());
    char* end = std::to_chars(buf + prefix.size(), buf + sizeof buf - 1, sample).ptr;
    *end++ = '}';
    out.append(buf, end);
}

void appendBlinkRecord(std::string& out, std::int32_t strength) {
    out += "{\"blinkStrength\":";
    appendNumber(out, strength);
    out += '}';
}

void appendEegRecord(std::string& out, const EegRecord& record) {
    out += "{\"veskor\":{\"attention\":";
    appendNumber(out, record.attention);
    out += ",\"meditation\":";
    appendNumber(out, record.meditation);
    out += "},\"eegPower\":{";
    for (std::size_t n = 0; n < record.bands.size(); ++n) {
        if (n > 0) {
            out += ',';
        }
        out += '"';
        out += EegRecord::kBandNames[n];
        out += "\":";
        appendNumber(out, record.bands[n]);
    }
    out += "},\"poorSignalLevel\":";
    appendNumber(out, record.poorSignalLevel);
    out += '}';
}

} // namespace vantrel
