/*
 * Starts and ends the link's CSV recording as ports open and close and as the user's switch
 * changes. The three event methods hold mutex_ across both the check and the action, so two events
 * cannot act on the same old state. Each asks the link for its present state instead of relying on
 * the event, which may arrive late.
 */
#include "coordinator/RecordingControl.h"

#include "link/HeadsetLink.h"
#include "platform/UserDefaults.h"
#include "platform/XdgDirectories.h"

namespace relay {

RecordingControl::RecordingControl(vantrel::UserDefaults& defaults, std::filesystem::path folder,
                                   std::string fileName)
    : defaults_(defaults), folder_(std::move(folder)),
      fileName_(fileName.empty() ? vantrel::CsvRecording::kFileName : std::move(fileName)) {}

// Called with mutex_ held. The folder is worked out at each start, so a changed documents
// directory counts from the next recording.
void RecordingControl::start(vantrel::HeadsetLink& link) {
    link.startRecordingWithFlag(folder().string(), 0, fileName_);
}

void RecordingControl::portOpened(vantrel::HeadsetLink& link) {
    std::lock_guard guard(mutex_);
    // A port that closed again before this notice ran has had its closing handled already.
    if (switchedOn() && link.checkConnected()) {
        start(link);
    }
}

void RecordingControl::portClosed(vantrel::HeadsetLink& link) {
    std::lock_guard guard(mutex_);
    // The closing of a port that another opening has replaced leaves that one's recording.
    if (link.isRecording() && !link.checkConnected()) {
        link.endRecording();
    }
}

void RecordingControl::switchChanged(vantrel::HeadsetLink& link) {
    std::lock_guard guard(mutex_);
    if (!switchedOn()) {
        if (link.isRecording()) {
            link.endRecording();
        }
    } else if (!link.isRecording() && link.checkConnected()) {
        // Reached only when no recording runs, so a repeated "on" does not restart one; portOpened
        // has no such test and starts afresh.
        start(link);
    }
}

RecordingState RecordingControl::state(const vantrel::HeadsetLink* link) const {
    RecordingState state;
    state.switchedOn = switchedOn();
    state.folder = folder();
    // With a null or idle link, `running` stays false and `problem` empty, while the switch and
    // folder are still reported.
    if (link != nullptr && link->isRecording()) {
        state.running = true;
        state.problem = link->recording().problem();
    }
    return state;
}

bool RecordingControl::switchedOn() const {
    return defaults_.boolForKey("enableLogging");
}

std::filesystem::path RecordingControl::folder() const {
    return folder_.empty() ? vantrel::documentsDirectory() : folder_;
}

} // namespace relay
