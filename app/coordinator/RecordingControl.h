#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace vantrel {
class UserDefaults;
class HeadsetLink;
} // namespace vantrel

namespace relay {

/// What the recording does now, for a person (the troubleshooting page).
struct RecordingState {
    bool switchedOn = false;      ///< the recording switch ("enableLogging")
    bool running = false;         ///< a recording runs: the switch is on and a port is open
    std::string problem;          ///< why the running recording's rows go nowhere, or empty
    std::filesystem::path folder; ///< where recordings go
};

/// Decides when the CSV recording runs: while the recording switch ("enableLogging" in the
/// user defaults) is on and a headset port is open. A port opening starts a recording
/// afresh, a closing ends it (its file kept, no copy made), and the switch acts at once: off
/// ends the running recording, on starts one when a port is open. Every call may come from
/// any thread; they are taken one at a time.
class RecordingControl {
public:
    /// Reads the switch from `defaults` and records into the file `fileName` (empty:
    /// lumoview.log.csv) of `folder` (empty: the user's documents folder, looked up at each
    /// start); `defaults` must outlive it.
    RecordingControl(vantrel::UserDefaults& defaults, std::filesystem::path folder,
                     std::string fileName = {});

    /// A port of `link` opened.
    void portOpened(vantrel::HeadsetLink& link);
    /// A port of `link` closed.
    void portClosed(vantrel::HeadsetLink& link);
    /// The switch changed: the recording of `link` starts or ends now.
    void switchChanged(vantrel::HeadsetLink& link);
    /// The state now; `link` may be null before the link is bound.
    RecordingState state(const vantrel::HeadsetLink* link) const;

private:
    /// Whether the switch is on.
    bool switchedOn() const;
    /// Where the next recording goes.
    std::filesystem::path folder() const;
    /// Starts a recording of `link` into its file.
    void start(vantrel::HeadsetLink& link);

    vantrel::UserDefaults& defaults_; ///< holds the switch
    std::filesystem::path folder_;    ///< as given
    std::string fileName_;            ///< the recording file's name
    std::mutex mutex_;                ///< one decision at a time
};

} // namespace relay
