#include "decoder/PacketDecoder.h"

#include "platform/Log.h"
#include "platform/NumberFormat.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

namespace vantrel {
namespace {

double systemWallClock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Appends a decimal integer; std::to_chars never looks at the locale.
void appendInt(std::string& out, std::int64_t value) {
    // The longest int64_t takes 20 characters with its sign, so the conversion always fits and its
    // error code needs no check.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

std::uint32_t read24(const std::array<std::uint8_t, 256>& payload, std::size_t at) {
    return (std::uint32_t{payload[at]} << 16) | (std::uint32_t{payload[at + 1]} << 8) |
           std::uint32_t{payload[at + 2]};
}

} // namespace

PacketDecoder::PacketDecoder(ReadingSink& sink) : sink_(sink), wallClock_(systemWallClock) {}

// An empty clock selects the system clock, because writeRow calls wallClock_ without testing it.
void PacketDecoder::setWallClock(WallClock clock) {
    wallClock_ = clock ? std::move(clock) : WallClock(systemWallClock);
}

void PacketDecoder::setLogFileHandle(std::shared_ptr<FileHandle> handle) {
    writeGatheredRows(); // rows decoded before belong to the file they were decoded for
    logFileHandle_ = std::move(handle);
    recordingErrorValue_.store(0, std::memory_order_release);
    rowsLost_.store(0, std::memory_order_release);
}

std::error_code PacketDecoder::recordingError() const {
    // The category is stored before the value, so a value read here has its own category.
    const int value = recordingErrorValue_.load(std::memory_order_acquire);
    return value == 0
               ? std::error_code()
               : std::error_code(value, *recordingErrorCategory_.load(std::memory_order_acquire));
}

std::int32_t PacketDecoder::parseByte(std::span<const std::uint8_t> bytes) {
    std::int32_t result = 0;
    try {
        result = decodeBytes(bytes);
    } catch (...) {
        writeGatheredRows(); // the rows decoded before a sink threw still reach the file
        throw;
    }
    writeGatheredRows();
    return result;
}

std::int32_t PacketDecoder::decodeBytes(std::span<const std::uint8_t> bytes) {
    std::int32_t result = 0;
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    while (p < end) {
        // States 1 and 4 take runs of bytes at once; the outcome is that of one at a time.
        if (parserStatus_ == 1) {
            const auto* sync = static_cast<const std::uint8_t*>(
                std::memchr(p, 0xAA, static_cast<std::size_t>(end - p)));
            if (sync == nullptr) {
                currentByte_ = end[-1];
                break;
            }
            currentByte_ = 0xAA;
            parserStatus_ = 2;
            p = sync + 1;
            continue;
        }
        if (parserStatus_ == 4) {
            // At least one byte is stored even for length 0, and never past payload_[254].
            const std::int32_t want =
                payloadLength_ > payloadBytesReceived_ ? payloadLength_ - payloadBytesReceived_ : 1;
            const std::int32_t take =
                std::min<std::int32_t>(want, static_cast<std::int32_t>(end - p));
            std::uint8_t* dest = payload_.data() + payloadBytesReceived_;
            std::int32_t sum = 0;
            for (std::int32_t n = 0; n < take; ++n) {
                dest[n] = p[n];
                sum += p[n];
            }
            payloadSum_ += sum;
            payloadBytesReceived_ += take;
            p += take;
            currentByte_ = p[-1];
            if (payloadBytesReceived_ >= payloadLength_) {
                parserStatus_ = 5;
            }
            continue;
        }
        const std::uint8_t byte = *p++;
        currentByte_ = byte;
        switch (parserStatus_) {
        case 2:
            parserStatus_ = (byte == 0xAA) ? 3 : 1;
            break;
        case 3:
            payloadLength_ = byte;
            payloadBytesReceived_ = 0;
            payloadSum_ = 0;
            parserStatus_ = 4;
            break;
        case 5:
            checksum_ = byte;
            result = -2;
            if (checksum_ == (~payloadSum_ & 0xFF)) {
                parsePacketPayload();
                result = 1;
            }
            parserStatus_ = 1;
            break;
        default:
            break;
        }
    }
    return result;
}

void PacketDecoder::parsePacketPayload() {
    rawWaveData_ = 0;
    const std::size_t length = payloadLength_ > 0 ? static_cast<std::size_t>(payloadLength_) : 0;
    std::int32_t q = 0;
    std::size_t i = 0;
    // Every read is checked against `length`: a row cut short ends the payload, and bytes
    // past it are left over from an earlier, longer packet.
    while (i < length) {
        std::size_t k = i;
        while (k < length && payload_[k] == 0x55) {
            ++k;
        }
        if (k >= length) {
            break;
        }
        const std::uint8_t code = payload_[k];
        std::size_t valueLength = 1;
        std::size_t v = k + 1;
        if (code >= 0x80) {
            if (k + 1 >= length) {
                break;
            }
            valueLength = payload_[k + 1];
            v = k + 2;
        }

        switch (code) {
        case 0x02: {
            if (v >= length) {
                i = length;
                break;
            }
            const std::int32_t value = payload_[v];
            poorsignalValue_ = value;
            if (isRecording()) {
                writeRow(" , [PQ] , ", value);
            }
            q = value;
            i = v + 1;
            break;
        }
        case 0x03:
            i = v + 1;
            break;
        case 0x04:
        case 0x05: {
            if (v >= length) {
                i = length;
                break;
            }
            const std::int32_t value = payload_[v];
            (code == 0x04 ? attentionValue_ : meditationValue_) = value;
            if (isRecording()) {
                writeRow(code == 0x04 ? ", [ATT], " : ", [MED], ", value);
            }
            i = v + 1;
            break;
        }
        case 0x16:
            vantrel::logDebug("blink");
            i = v;
            break;
        case 0x80:
            if (valueLength == 2) {
                if (v + 1 >= length) {
                    i = length;
                    break;
                }
                decodeRawSample(v, q);
            }
            i = v + valueLength;
            break;
        case 0x83:
            if (v + 23 >= length) {
                i = length;
                break;
            }
            decodeBandPowers(v);
            i = v + 24;
            break;
        case 0x84:
            i = valueLength == 5 ? v + 5 : v;
            break;
        case 0x85:
            i = valueLength == 3 ? v + 3 : v;
            break;
        default:
            i = v;
            break;
        }
    }
    parserStatus_ = 1;
}

void PacketDecoder::decodeRawSample(std::size_t v, std::int32_t q) {
    const std::int32_t u = getRawValueLowByte(payload_[v], payload_[v + 1]);
    const std::int32_t sample = u >= 32768 ? u - 65536 : u;
    rawWaveData_ = sample;
    if (isRecording()) {
        writeRow(", [RAW], ", sample);
    }
    sink_.rawSample(static_cast<std::int16_t>(sample));

    const std::int32_t strength = blink_.detectBlinkWithPoorSignalEegValue(q, sample);
    if (strength > 0) {
        if (isRecording()) {
            writeRow(", [BLINK], ", strength);
        }
        vantrel::logDebug("blink value:" + formatInt(strength));
        sink_.blink(strength);
    }
}

void PacketDecoder::decodeBandPowers(std::size_t v) {
    EegRecord record;
    record.attention = attentionValue_;
    record.meditation = meditationValue_;
    for (std::size_t n = 0; n < record.bands.size(); ++n) {
        record.bands[n] = read24(payload_, v + 3 * n);
    }
    record.poorSignalLevel = poorsignalValue_;
    sink_.eegRecord(record);
}

void PacketDecoder::writeRow(std::string_view label, std::int32_t value) {
    logRow_ = formatFixed6(wallClock_());
    logRow_ += label;
    appendInt(logRow_, value);
    logRow_ += '\n';
    if (!logFileHandle_) {
        return;
    }
    gatheredRows_ += logRow_;
    ++gatheredRowCount_;
}

void PacketDecoder::writeGatheredRows() {
    if (gatheredRowCount_ == 0) {
        return;
    }
    const std::uint64_t rows = std::exchange(gatheredRowCount_, 0);
    // The file takes all of the rows or none of them (writeData cuts a partial write off).
    const std::error_code error =
        logFileHandle_ ? logFileHandle_->writeData(gatheredRows_) : std::error_code();
    gatheredRows_.clear();
    if (!logFileHandle_) {
        return;
    }
    const std::uint64_t lostBefore = rowsLost_.load(std::memory_order_relaxed);
    if (error) {
        if (recordingErrorValue_.load(std::memory_order_relaxed) == 0) {
            recordingErrorCategory_.store(&error.category(), std::memory_order_release);
            recordingErrorValue_.store(error.value(), std::memory_order_release);
        }
        rowsLost_.store(lostBefore + rows, std::memory_order_release);
        if (lostBefore == 0) {
            log(LogLevel::Warning, "Recording: a row could not be written (" + error.message() +
                                       "); rows are lost until the file takes them again");
        }
    } else if (lostBefore != 0) {
        rowsLost_.store(0, std::memory_order_release);
        log(LogLevel::Warning, "Recording: rows are written again; " +
                                   formatInt(static_cast<long long>(lostBefore)) +
                                   " rows were lost");
    }
}

} // namespace vantrel
