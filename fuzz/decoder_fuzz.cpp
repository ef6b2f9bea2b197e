// Arbitrary bytes, cut into chunks at points the input chooses, through the packet decoder
// and so the blink detector: no crash, no read outside a buffer, the raw queue stays bounded.

#include "decoder/PacketDecoder.h"
#include "decoder/ReadingDictionary.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static vantrel::ReadingDictionary dictionary;
    // One decoder for the whole run, like the link's: state carries over between inputs.
    static vantrel::PacketDecoder decoder(dictionary);

    // The first byte sets how the rest is cut: each chunk's length is taken from the input.
    const std::uint8_t mode = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::size_t cursor = 0;
    while (!rest.empty()) {
        std::size_t chunk = rest.size();
        if (mode & 1) {
            chunk = std::min<std::size_t>(rest.size(), 1 + data[1 + (cursor++ % (size - 1))] % 37);
        }
        const std::int32_t result = decoder.parseByte(rest.first(chunk));
        if (result != 0 && result != 1 && result != -2) {
            std::abort();
        }
        rest = rest.subspan(chunk);
    }
    if (dictionary.rawCount() > vantrel::ReadingDictionary::kRawCapacity) {
        std::abort();
    }
    if (decoder.parserStatus() < 1 || decoder.parserStatus() > 5) {
        std::abort();
    }
    if (mode & 2) {
        const vantrel::ReadingBatch batch = dictionary.takeAndEmpty();
        if (batch.rawEeg.size() > vantrel::ReadingDictionary::kRawCapacity) {
            std::abort();
        }
    }
    // A blink detector that survived must still be in one of its seven states.
    if (decoder.blinkDetector().state() > 6) {
        std::abort();
    }
    return 0;
}
