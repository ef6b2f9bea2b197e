#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace vantrel {

class PacketDecoder;

/// The CSV recording of every decoded value: owns the recording file and switches the
/// decoder's rows on and off. The decoder forms and writes the rows itself; this object only
/// prepares the file, hands the decoder its handle and saves or discards the file at the end.
class CsvRecording {
public:
    /// Name of the recording file inside the directory given to a start.
    static constexpr const char* kFileName = "lumoview.log.csv";
    /// First line of every recording file.
    static constexpr const char* kHeader = "Timestamp, Data Type, Value\n";

    /// A recording that is not running, feeding `decoder`'s rows once started.
    explicit CsvRecording(PacketDecoder& decoder);
    CsvRecording(const CsvRecording&) = delete;
    CsvRecording& operator=(const CsvRecording&) = delete;

    /// Starts (or restarts) a recording into `directory`: the file holds the header line, and
    /// rows follow it from now on. A file there that holds rows is first kept beside it
    /// under a dated name (see keepEarlierRecording). A directory that cannot take the file leaves
    /// the recording running with nowhere to write (said in the log).
    void startRecordingWithFlag(const std::string& directory, std::uint8_t flag);
    /// Ends the recording; a non-empty `destination` receives a copy of the file (a relative
    /// destination is taken inside the recording's directory), an empty one keeps no copy.
    void stopRecording(const std::string& destination);
    /// Whether rows are being written.
    bool isRecording() const;
    /// Path of the file of the last start; empty before the first.
    std::string logFilePath() const;
    /// The flag given to the last start; stored, not consulted.
    std::uint8_t recordFlag() const;

    /// Moves a recording file that holds rows aside, in its directory, as
    /// "lumoview.log.YYYY-MM-DDTHH-MM-SSZ.csv" (UTC time of its last row; "-2", "-3" ... when
    /// that name is taken, never replacing a file). The new name, or empty when the file held
    /// no rows or could not be moved (said in the log).
    static std::filesystem::path keepEarlierRecording(const std::filesystem::path& path);

private:
    /// Where a copy to `destination` lands: relative names inside the recording's directory.
    std::filesystem::path resolveDestination(const std::string& destination) const;

    PacketDecoder& decoder_;      ///< writes the rows through the handle given to it
    mutable std::mutex mutex_;    ///< serialises start and stop, guards the two members below
    std::string logFilePath_;     ///< file of the last start
    std::uint8_t recordFlag_ = 0; ///< flag of the last start
};

} // namespace vantrel
