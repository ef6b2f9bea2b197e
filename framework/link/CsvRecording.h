#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace vantrel {

class PacketDecoder;

/// The CSV recording of every decoded value: owns the recording file and switches the
/// decoder's rows on and off. The decoder forms and writes the rows itself; this object only
/// prepares the file, hands the decoder its handle and closes, saves or renews the file.
/// Recording files are the user's personal data: they are made readable by their owner only,
/// and no file of a recording ever replaces another. Every failure is said at warning level.
/// Starts, ends, stops and renewals run on the decoder's thread (the link's loop), between two
/// chunks, so a file is never swapped under a row; isRecording, problem, logFilePath and
/// recordFlag may be asked from any thread.
class CsvRecording {
public:
    /// Name of the recording file inside the directory given to a start, unless
    /// startRecordingWithFlag is given another.
    static constexpr const char* kFileName = "lumoview.log.csv";
    /// First line of every recording file.
    static constexpr const char* kHeader = "Timestamp, Data Type, Value\n";

    /// A recording that is not running, feeding `decoder`'s rows once started.
    explicit CsvRecording(PacketDecoder& decoder);
    CsvRecording(const CsvRecording&) = delete;
    CsvRecording& operator=(const CsvRecording&) = delete;

    /// Starts (or restarts) a recording into `directory`: the file (mode 0600) holds the
    /// header line, and rows follow it from now on. A file there that holds rows is first
    /// kept beside it under a dated name (see keepEarlierRecording); when it cannot be moved,
    /// the new recording follows its rows in it instead of emptying it. A directory that
    /// cannot take the file leaves the recording running with nowhere to write (a warning,
    /// and problem() says why).
    void startRecordingWithFlag(const std::string& directory, std::uint8_t flag);
    /// As above, into the file `fileName` (ending in ".csv") of `directory`: a relay that
    /// is one of several records under a name of its own.
    void startRecordingWithFlag(const std::string& directory, std::uint8_t flag,
                                const std::string& fileName);
    /// Ends the recording: no row is written from now on, and the file is closed. The file
    /// stays where it is (the next start keeps it under a dated name).
    void endRecording();
    /// Ends the recording as endRecording does; a non-empty `destination` also receives a
    /// copy of the file (a relative destination is taken inside the recording's directory,
    /// and a name that is taken gets "-2", "-3" ... before its extension), an empty one keeps
    /// no copy.
    void stopRecording(const std::string& destination);
    /// Before a batch of rows (one chunk of received bytes): when the recording's file was
    /// deleted, a new one is started in its directory, said at warning level. Cheap while the
    /// file is there (one fstat, no lock); nothing while not recording.
    void renewIfGone();
    /// Whether rows are being written.
    bool isRecording() const;
    /// Why the rows of the running recording go nowhere now (the file could not be made, or
    /// rows cannot be written), for a person; empty while they reach the file or while not
    /// recording.
    std::string problem() const;
    /// Path of the file of the last start; empty before the first.
    std::string logFilePath() const;
    /// The flag given to the last start; stored, not consulted.
    std::uint8_t recordFlag() const;

    /// Moves a recording file that holds rows aside, in its directory, as
    /// "lumoview.log.YYYY-MM-DDTHH-MM-SSZ.csv" for "lumoview.log.csv" (the name without
    /// ".csv", then the UTC time of its last row; "-2", "-3" ... when
    /// that name is taken, never replacing a file). The new name, or empty when the file held
    /// no rows or could not be moved (said in the log).
    static std::filesystem::path keepEarlierRecording(const std::filesystem::path& path);

private:
    /// With mutex_ held: makes the file at logFilePath_ and hands it to the decoder.
    void openFileLocked();
    /// With mutex_ held: rows stop and the decoder lets go of the file.
    void endLocked();
    /// Where a copy to `destination` lands: relative names inside the recording's directory.
    std::filesystem::path resolveDestination(const std::string& destination) const;

    PacketDecoder& decoder_;      ///< writes the rows through the handle given to it
    mutable std::mutex mutex_;    ///< guards the members below for readers on other threads
    std::string logFilePath_;     ///< file of the last start
    std::string openError_;       ///< why the file of the running recording could not be made
    std::uint8_t recordFlag_ = 0; ///< flag of the last start
};

} // namespace vantrel
