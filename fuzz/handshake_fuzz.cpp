// Feeds arbitrary client bytes through the input framing and the configuration handshake, the
// way the server's read handler does: a first byte picks the arrival split, the rest is the
// stream. Checks the framer's accounting and bounds.

#include "server/ClientInputFramer.h"
#include "server/InputStreamCheck.h"

#include "platform/Log.h"
#include "platform/StringBoolValue.h"
#include "platform/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool silenced = [] {
        vantrel::setLogSink([](std::string_view) {});
        return true;
    }();
    (void)silenced;
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The whole input as one text, as a first transmission would be examined.
    const auto whole = relay::checkInputStream(stream);
    if (!whole.isConfiguration && (whole.rawEnabled || whole.isFormatJson)) {
        std::abort();
    }
    (void)vantrel::isValidUtf8(stream);
    (void)vantrel::stringBoolValue(stream);

    constexpr std::size_t kMaxLine = 512;
    constexpr std::size_t kMaxCarry = 128;
    relay::ClientInputFramer framer(kMaxLine, kMaxCarry);
    bool configured = false;
    std::size_t pushed = 0;
    std::size_t handedOut = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const auto arrival = stream.substr(at, chunk);
        framer.push(arrival);
        pushed += arrival.size();
        while (auto text = framer.next(configured)) {
            handedOut += text->size();
            if (text->empty()) {
                std::abort();
            }
            if (configured &&
                (text->size() < 2 || text->compare(text->size() - 2, 2, "\r\n") != 0)) {
                std::abort(); // configured clients are read in whole lines only
            }
            if (vantrel::isValidUtf8(*text)) {
                configured = relay::checkInputStream(*text).isConfiguration;
            }
        }
        if (framer.lineTooLong()) {
            return 0; // the connection closes here
        }
        if (handedOut + framer.pendingBytes() != pushed) {
            std::abort(); // nothing lost, nothing duplicated
        }
        if (framer.pendingBytes() > kMaxLine + chunk + kMaxCarry) {
            std::abort();
        }
    }
    return 0;
}
