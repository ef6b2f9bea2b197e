#pragma once

#include "decoder/BlinkDetector.h"
#include "decoder/Reading.h"
#include "platform/FileHandle.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel {

/// The headset's packet stream decoder: frames packets, checks checksums, decodes rows into
/// typed readings for its sink, feeds raw samples to its own blink detector and writes CSV
/// rows while recording. Each decoder keeps its own payload and detector, so decoders of
/// several streams never disturb each other. Owned by the headset link and used on one thread
/// alone, the decoding thread (the link's loop): `parseByte`, the sink's calls and the
/// recording file's handle all belong to it, so decoding takes no lock. The rows of one chunk
/// are gathered and reach the file in one write as the chunk ends. Only the recording switch
/// and the recording's error figures may be read or set from elsewhere.
class PacketDecoder {
public:
    /// Gives the wall-clock time in seconds since 1970 for CSV rows.
    using WallClock = std::function<double()>;

    /// A decoder handing its readings to `sink` (which must outlive it), framing state 1,
    /// with a fresh blink detector.
    explicit PacketDecoder(ReadingSink& sink);
    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    /// Decodes every byte of the chunk in order; returns 1 when the last packet completed in
    /// it passed its checksum, -2 when it failed, 0 when none completed. The CSV rows of the
    /// chunk are in the file when it returns (or counted lost when the file took none).
    std::int32_t parseByte(std::span<const std::uint8_t> bytes);
    /// high * 256 + low.
    static std::int32_t getRawValueLowByte(std::uint8_t high, std::uint8_t low) {
        return high * 256 + low;
    }

    /// Replaces the CSV clock (empty restores the system clock); not while `parseByte` runs.
    void setWallClock(WallClock clock);

    /// Whether CSV rows are written; read by the decoding thread without a lock.
    bool isRecording() const { return isRecording_.load(std::memory_order_acquire); }
    /// Switches CSV rows on or off, from any thread.
    void setRecording(bool on) { isRecording_.store(on, std::memory_order_release); }
    /// The recording file rows go to (may be empty: rows are then formed and go nowhere);
    /// decoding thread.
    const std::shared_ptr<FileHandle>& logFileHandle() const { return logFileHandle_; }
    /// Replaces the recording file between two chunks, on the decoding thread: every row of
    /// the chunks decoded before is in the previous file, which closes when its last user lets
    /// go.
    void setLogFileHandle(std::shared_ptr<FileHandle> handle);
    /// The last CSV row formed.
    const std::string& logRow() const { return logRow_; }
    /// The first write error of the recording since the handle was last set, if any; from
    /// any thread.
    std::error_code recordingError() const;
    /// Rows that could not be written since the last one that was (0 while rows reach the
    /// file); from any thread.
    std::uint64_t rowsLost() const { return rowsLost_.load(std::memory_order_acquire); }

    /// Framing state 1..5.
    std::int32_t parserStatus() const { return parserStatus_; }
    /// Last signal-quality value.
    std::int32_t poorsignalValue() const { return poorsignalValue_; }
    /// Last attention value.
    std::int32_t attentionValue() const { return attentionValue_; }
    /// Last meditation value.
    std::int32_t meditationValue() const { return meditationValue_; }
    /// Last decoded raw sample (0 from the start of every payload until one is decoded).
    std::int32_t rawWaveData() const { return rawWaveData_; }
    /// The blink detector the raw samples go to.
    const BlinkDetector& blinkDetector() const { return blink_; }

private:
    /// parseByte without the writing of the gathered rows.
    std::int32_t decodeBytes(std::span<const std::uint8_t> bytes);
    /// Decodes the payload of the packet just received; run for each one that passes its
    /// checksum.
    void parsePacketPayload();
    /// Decodes a raw sample at payload_[v], v + 1 with the payload's signal quality q.
    void decodeRawSample(std::size_t v, std::int32_t q);
    /// Decodes eight band powers from payload_[v] on into a once-a-second record.
    void decodeBandPowers(std::size_t v);
    /// Forms a CSV row of `label` and `value` and adds it to the chunk's rows.
    void writeRow(std::string_view label, std::int32_t value);
    /// Writes the chunk's rows to the recording file in one write, or counts them lost.
    void writeGatheredRows();

    std::int32_t parserStatus_ = 1;         ///< framing state 1..5
    std::int32_t payloadLength_ = 0;        ///< length byte of the packet being received
    std::int32_t payloadBytesReceived_ = 0; ///< payload bytes stored for this packet
    std::int32_t payloadSum_ = 0;           ///< sum of the payload bytes stored
    std::int32_t checksum_ = 0;             ///< checksum byte of the last packet
    std::uint8_t currentByte_ = 0;          ///< the byte being decoded
    std::int32_t rawWaveData_ = 0;          ///< last raw sample of the current payload
    std::int32_t poorsignalValue_ = 0;      ///< last signal quality, never reset
    std::int32_t attentionValue_ = 0;       ///< last attention, never reset
    std::int32_t meditationValue_ = 0;      ///< last meditation, never reset
    std::string logRow_;                    ///< last CSV row
    ReadingSink& sink_;                     ///< receives every reading
    WallClock wallClock_;                   ///< CSV time stamps
    std::atomic<bool> isRecording_{false};  ///< rows written while true

    std::array<std::uint8_t, 256> payload_{}; ///< payload of the packet being received
    BlinkDetector blink_;                     ///< receives every raw sample

    std::shared_ptr<FileHandle> logFileHandle_; ///< recording file, may be empty
    std::string gatheredRows_;                  ///< rows of the chunk being decoded
    std::uint64_t gatheredRowCount_ = 0;        ///< how many rows gatheredRows_ holds
    // Written by the decoding thread, read by whoever shows the recording's state.
    std::atomic<int> recordingErrorValue_{0}; ///< first write error on logFileHandle_, or 0
    std::atomic<const std::error_category*> recordingErrorCategory_{
        &std::system_category()};            ///< its category
    std::atomic<std::uint64_t> rowsLost_{0}; ///< rows not written since the last one that was
};

} // namespace vantrel
