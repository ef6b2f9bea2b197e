#pragma once

#include "coordinator/FrontEnd.h"
#include "coordinator/HeadsetFailure.h"
#include "coordinator/HeadsetPortFinder.h"
#include "coordinator/ReadingObserver.h"
#include "coordinator/RecordingControl.h"
#include "link/HeadsetLink.h"
#include "platform/Clock.h"
#include "platform/EventLoop.h"
#include "platform/Timer.h"
#include "server/ClientServer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {
class UserDefaults;
}

namespace relay {

class FrontEnd;
class ResourceProvider;

/// The relay status codes; nothing else is ever published.
enum RelayStatusCode : std::int32_t {
    RelayStatusIdle = 0,       ///< no headset in use: no client needs it, or it was not found
    RelayStatusFailed = 1,     ///< the headset connection failed or was lost while clients wait
    RelayStatusConnected = 2,  ///< the headset is connected and readings flow
    RelayStatusConnecting = 3, ///< a connection attempt is under way
};

/// What configured clients receive when a headset port opens: every value 0, poor signal 200,
/// ending in a lone CR.
inline constexpr std::string_view kNoContactRecord =
    "{\"veskor\":{\"attention\":0,\"meditation\":0},\"eegPower\":{\"delta\":0,\"theta\":0,"
    "\"lowAlpha\":0,\"highAlpha\":0,\"lowBeta\":0,\"highBeta\":0,\"lowGamma\":0,"
    "\"highGamma\":0},\"poorSignalLevel\":200}\r";

/// The link-lost record written to raw clients when a failure stays current, and to a raw
/// client that configures itself while it is; no line end.
inline constexpr std::string_view disconnectMsg = "{\"poorSignalLevel\":-1}";

/// Everything the coordinator is built from; the defaults are the relay's own.
struct RelayCoordinatorSettings {
    /// Directory whose tty.* nodes the discovery object lists.
    std::filesystem::path deviceDirectory = "/dev";
    /// Devices named on the command line, seen as extra nodes.
    std::vector<HeadsetPortFinder::NamedDevice> namedDevices;
    /// The one headset node opened ("tty.<Name>", --headset); empty: any.
    std::string pinnedNode;
    /// How the client server listens.
    ClientServerSettings server;
    /// Where status changes and notifications are shown (non-owning; required).
    FrontEnd* frontEnd = nullptr;
    /// Where "defaultPortName" and "enableLogging" live (non-owning; null: the standard store).
    vantrel::UserDefaults* userDefaults = nullptr;
    /// Localised texts and the notification icon (non-owning; null: every text empty, no
    /// icon).
    const ResourceProvider* resources = nullptr;
    /// The headset link to bind (null: sharedHeadsetLink).
    std::function<vantrel::HeadsetLink&()> linkProvider;
    /// The loop the coordinator's decisions run on (non-owning; null: vantrel::coreLoop()).
    vantrel::EventLoop* loop = nullptr;
    /// Time base of the auto-connect worker's timer and of the first-reading wait
    /// (non-owning; null: the steady clock).
    vantrel::Clock* clock = nullptr;
    /// Period of the auto-connect worker's retries.
    std::chrono::milliseconds retryInterval{3000};
    /// How long an opened port may stay without a reading before the opening counts as a
    /// failed attempt (measured on `clock` from the opening).
    std::chrono::milliseconds firstReadingWait{5000};
    /// Where recordings go (empty: vantrel::documentsDirectory() at each start).
    std::filesystem::path documentsDirectory;
    /// The recording file's name (empty: lumoview.log.csv).
    std::string recordingFileName;
};

/// The coordinator half of the application delegate: the shared relay state, headset
/// connection control with the auto-connect worker, the fan-out of readings to clients, the
/// reactions to client arrivals and departures, and what each status code shows and sends.
/// Made with create(); it is the delegate of the headset link (which keeps it alive) and of
/// the client server (which it owns).
///
/// Its decisions run on one event loop (settings' `loop`), so they need no lock between them:
/// the auto-connect worker is a timer there, the pause before an attempt a timer's
/// continuation, and the notices of the link and of the server are carried there from the
/// thread they come on. A decision that needs the connected-application probe asks it without
/// waiting and goes on in the answer's continuation; the decisions that come meanwhile wait
/// behind it, in order (decide). Status changes reach the front-end on the main queue. Methods
/// said to run "on the loop" must be called there; the others may be called from any thread.
class RelayCoordinator final : public vantrel::HeadsetLinkDelegate,
                               public ClientServerDelegate,
                               public std::enable_shared_from_this<RelayCoordinator> {
public:
    /// A coordinator with `settings`; nothing is created or started yet.
    static std::shared_ptr<RelayCoordinator> create(RelayCoordinatorSettings settings);
    /// Stops the server and the worker (see stop()).
    ~RelayCoordinator() override;

    RelayCoordinator(const RelayCoordinator&) = delete;
    RelayCoordinator& operator=(const RelayCoordinator&) = delete;

    // Start-up steps, in the order start-up runs them (main thread).

    /// Creates the port discovery object, which lists the candidate nodes once.
    void createSerialPort();
    /// Fetches the headset link and becomes its delegate.
    void bindLink();
    /// Creates the client server, becomes its delegate and starts listening.
    void createServer();
    /// Creates the auto-connect worker, paused (on the loop, soon after the call).
    void createRetryTimer();
    /// Sets whether failure notifications are rate-limited.
    void setNotificationsLimited(bool limited) { notificationsLimited_.store(limited); }

    // Headset connection control.

    /// Requests a connection for waiting clients (on the loop): for the model that needs it,
    /// after a pause of 0.1 s, during which the loop goes on. While the worker runs, the
    /// attempt is left to its ticks and the worker keeps running.
    void requestHeadset();
    /// Closes the link's open port, if it has one; no status change.
    void closeHeadsetPort();
    /// New device nodes appeared (the port manager's notice queue): clients that are waiting
    /// for a headset get the connection request their arrival made.
    void serialPortsAppeared();
    /// One tick of the worker's timer (on the loop).
    void retryTick();
    /// The status menu's reconnect command.
    void reconnectClick();

    // Recording.

    /// The recording switch ("enableLogging" in the user defaults) changed: a recording starts
    /// now when it is on and a headset port is open, and the running one ends when it is off.
    void applyRecordingSwitch();
    /// What the recording does now.
    RecordingState recordingState() const;

    // HeadsetLinkDelegate.

    /// Fans a batch out to the configured clients (the link's loop): writes each format's
    /// record text once and queues it to each client of that format; dataReceivedDidEnd sends
    /// them. The batch must stay as it is until dataReceivedDidEnd returns (the link's does).
    void dataReceived(const vantrel::ReadingBatch& data) override;
    /// Sends what the last dataReceived queued and shows the batch to the reading observer
    /// (same thread).
    void dataReceivedDidEnd() override;
    /// The headset's device left the system (handled on the loop).
    void headsetPortRemoved() override;
    /// A headset port opened (handled on the loop).
    void headsetPortOpened(const std::string& portName) override;
    /// A link error, with the cause that the failure's log line and notification tell once;
    /// an interrupt also closes the port (handled on the loop).
    void linkFailed(const vantrel::LinkError& error) override;
    /// The headset port closed (handled on the loop; why it closed is read on the closing
    /// thread, during the close).
    void headsetPortClosed() override;

    // ClientServerDelegate. Every notice is decided on the loop in the order it came (at once
    // when told there); one that needs the probe asks it without waiting.

    /// A client was accepted; the probe is asked for it.
    void addedClient() override;
    /// The same, with the probe's answer the server gathered for `round`.
    void addedClientInRound(ArrivalRound& round) override;
    /// A client left while the relay is still in use.
    void clientClosed() override;
    /// The last client left and the server's probe saw no application: the probe is asked
    /// again before the relay goes idle.
    void finalConnectionClosed() override;
    /// A client configured itself (the caller's thread): a raw client that does so while a
    /// failure is current gets that failure's link-lost record at once.
    void clientConfigured(ClientConnection& connection) override;

    // Status.

    /// Stores `status` at once and applies it on the main queue later, without waiting.
    void publishStatus(std::int32_t status);
    /// Applies one status code to the front-end and, for a current failure, notifies and
    /// writes the link-lost record to raw clients; always true (main queue).
    bool applyStatus(std::uint32_t status);
    /// Retitles the client-count entry from the server's acceptCount (main queue).
    void updateClientCountEntry();
    /// The menu's headset line for `status`: connected, connecting, not found or the failure's
    /// cause in short; empty for a code of no known meaning.
    std::string headsetStateLine(std::uint32_t status) const;
    /// The notification service reports that one of the relay's notifications went (expired,
    /// dismissed or closed): the failure warning's going frees its rate-limit slot.
    void notificationClosed(const std::optional<std::string>& identifier);
    /// What is known of the failure shown now, one English line; empty while no failure with
    /// a known cause is shown.
    std::string headsetFailureText() const;

    // Writes.

    /// Hands `message` (converted once) to every connection of a list snapshot that is
    /// configured and, when `rawOnly`, takes raw output; timeout -1, tag 1. Line-mode
    /// connections get it as one LF-terminated line in place of its own ending. With `claim`,
    /// only the connections it claims the record for (a failure's link-lost record, an
    /// opening's no-contact record) get it.
    void writeToClients(std::string_view message, bool rawOnly,
                        const std::function<bool(ClientConnection&)>& claim = {});

    // A view inside the relay.

    /// Hands every batch, once clients have been sent it, and every link-lost record to
    /// `observer` from now on; null stops it. With an observer set the headset is asked for
    /// as when a client arrives, and let go when it is cleared and no client is left; the
    /// observer counts as no client.
    void setReadingObserver(std::shared_ptr<ReadingObserver> observer);
    /// Raw records the link dropped at its bound since the relay started.
    std::uint64_t droppedRawRecords() const { return droppedRaw_.load(); }

    // Shared state, readable from any thread.

    /// Current relay status code.
    std::int32_t relayStatus() const { return relayStatus_.load(); }
    /// Confirmed client arrivals.
    std::int32_t clientCount() const { return clientCount_.load(); }
    /// Sets clientCount.
    void setClientCount(std::int32_t count) { clientCount_.store(count); }
    /// Headset errors acted on since the last client left.
    std::int32_t errorCount() const { return errorCount_.load(); }
    /// Failure notifications shown and not yet timed out.
    std::int32_t failureNoticesShown() const { return failureNoticesShown_.load(); }
    /// Whether the notification rate limit applies.
    bool notificationsLimited() const { return notificationsLimited_.load(); }
    /// Name of the headset port last opened ("" after the final close).
    std::string headsetPortName() const;
    /// Whether the auto-connect worker is paused.
    bool retryPaused() const { return retryPaused_.load(); }
    /// Whether a first connection request has reached its attempt.
    bool headsetRequested() const { return headsetRequested_.load(); }
    /// The worker timer's next firing (distant future while paused or before it exists); on
    /// the loop.
    vantrel::Clock::TimePoint autoConnectNextFire() const;
    /// Whether the worker's timer exists (the worker has been resumed once); on the loop.
    bool hasAutoConnectTimer() const;
    /// The loop the coordinator's decisions run on.
    vantrel::EventLoop& loop() const { return loop_; }

    /// The discovery object (null before createSerialPort).
    HeadsetPortFinder* serialPort() const { return serialPort_.get(); }
    /// The headset link (null before bindLink).
    vantrel::HeadsetLink* vantrel() const { return vantrel_.load(); }
    /// The client server (null before createServer).
    ClientServer* server() const { return server_.get(); }

    /// Stops the server and the worker and lets go of the link (no later call reaches it).
    /// Off the loop it waits until the loop has stopped the worker: the loop must be running.
    void stop();

    // Closes the relay makes itself, which are no failure.

    /// Runs `closePorts` (the port manager closing its ports before the system sleeps); the
    /// closes it makes are the relay's own (the thread that runs `closePorts`).
    void closePortsOnPurpose(const std::function<void()>& closePorts);
    /// The user chose the headset the relay opens: `pinnedNode` ("tty.<Name>", empty: any)
    /// alone from now on (main queue). The open port is closed as the relay's own close (no
    /// failure, no word of a headset change), `relist` brings the port manager's list in line
    /// with the choice (a port it drops is no loss either), and whoever waits for the headset
    /// gets the chosen one.
    void switchHeadset(const std::string& pinnedNode, const std::function<void()>& relist);
    /// The program is ending: a close or removal of the headset from now on shows nothing.
    void applicationWillTerminate() { ending_.store(true); }

private:
    /// Why the relay's own close of the port is made, as its closed notice reads it.
    enum class PortClose {
        Unasked,      ///< nobody here asked: unplugged, end of file, an error, ...
        Release,      ///< the relay lets the headset go or switches it: no failure
        AfterFailure, ///< a failure already published ends the opening: nothing more to say
    };

    /// Logs, once for each set of them, that only never-connected candidates exist and which
    /// names the relay connects.
    void sayWhyNothingConnects();

    explicit RelayCoordinator(RelayCoordinatorSettings settings);

    /// Runs `task` on the loop with this coordinator, at once when the caller is the loop;
    /// nothing runs once the coordinator has gone.
    void onLoop(std::function<void(RelayCoordinator&)> task);
    /// decide() on the loop, at once when the caller is the loop.
    void decideOnLoop(std::function<void(RelayCoordinator&)> decision);
    /// On the loop: runs `decision` now, or, while the probe is asked for an earlier one, once
    /// that one is over, in the order the decisions came. Every notice of the server and the
    /// link and every timer's decision goes through here, so that none overtakes one that
    /// waits for the probe; the opening's own steps and the fan-out do not wait.
    void decide(std::function<void(RelayCoordinator&)> decision);
    /// On the loop, from a decision: asks the connected-application probe without waiting and
    /// runs `rest` with its answer (whether another application holds a connection to the
    /// relay's port), logging "outputstring = %d" first; the loop serves meanwhile, and later
    /// decisions wait for `rest`.
    void thenWithProbe(std::function<void(RelayCoordinator&, bool)> rest);
    /// On the loop: the probe's `count` for `rest`, then the decisions that waited for it.
    void probeAnswered(int count, const std::function<void(RelayCoordinator&, bool)>& rest);
    /// On the loop: pauses the worker if it runs.
    void pauseWorker();
    /// On the loop: resumes the worker if it is paused; its first resume makes its timer.
    void resumeWorker();
    /// On the loop: makes the worker's timer, first firing one interval from now.
    void makeWorkerTimer();
    /// The part of requestHeadset after the pause (`lumoPulse`: there was one).
    void connectAfterPause(bool lumoPulse);
    /// A client's arrival on the loop; `present` is the probe's answer for it.
    void clientArrived(bool present);
    /// The last user's departure on the loop: pauses the worker, goes idle unless the probe
    /// sees an application, and closes the port.
    void releaseHeadset();
    /// A failure of the link on the loop.
    void handleLinkFailure(vantrel::LinkError::Kind kind, const vantrel::SerialPortError& cause);
    /// After a failure: resumes a paused worker while the headset is wanted (`applications`,
    /// the probe's answer, or the view inside the relay), then counts the error.
    void retryThenCountError(bool applications);
    /// headsetPortClosed on the loop, `why` read during the close.
    void portDidClose(PortClose why);
    /// headsetPortRemoved on the loop; `switching`: a switch of headset dropped it.
    void portRemoved(bool switching);
    /// Whether the headset has a user: a connected client or a view inside the relay.
    bool hasUsers() const { return acceptCount() > 0 || observer_.load() != nullptr; }
    /// Publishes connecting, unless a failure is being retried: then the failure stays shown
    /// and `step` (if any) only goes to the log.
    void publishConnecting(std::string_view step = {});
    /// Publishes failed with `cause`; without one, a failure shown already keeps its cause.
    void publishFailure(std::optional<HeadsetFailure> cause = std::nullopt);
    /// Closes the link's open port, telling its closed notice `why`.
    void closePort(PortClose why);
    /// Starts the wait for the first reading of the opening just announced (on the loop).
    void awaitFirstReading(const std::string& portName);
    /// The wait of opening `opening` ran out: closes the port as a failed attempt and retries.
    void firstReadingMissed(std::uint64_t opening);
    /// Logs the failure being applied once; returns it while its notice is still owed (main
    /// thread).
    std::optional<HeadsetFailure> failureOwed();
    /// The server's acceptCount, 0 before the server exists.
    std::int32_t acceptCount() const;
    /// Whether the link reports an open port.
    bool linkConnected() const;
    /// The localised text of `key`.
    std::string localized(std::string_view key) const;
    /// Writes the link-lost record of failure `failure` to every raw client that has not had it.
    void writeLinkLost(std::uint64_t failure);
    /// Posts one of the status table's notifications; false when nothing took it.
    bool postStatusNotification(std::string_view titleKey, std::string_view descriptionKey,
                                std::string_view identifier);
    /// Posts a notification with these texts; false when nothing took it.
    bool postNotification(std::string title, std::string description, std::string_view identifier,
                          Notification::Urgency urgency = Notification::Urgency::Normal,
                          std::vector<Notification::Action> actions = {});
    /// Posts the failure warning telling `failure`; false when nothing took it.
    bool postFailureNotification(const HeadsetFailure& failure);
    /// The store of the two user-defaults keys the coordinator reads and writes.
    vantrel::UserDefaults& userDefaults() const;
    /// An opening of `portName`: when this run served another headset before, says that the
    /// readings now come from this one (a warning and a notification), once per change.
    void tellHeadsetChange(const std::string& portName);

    RelayCoordinatorSettings settings_; ///< what the coordinator was made with
    vantrel::EventLoop& loop_;          ///< where the decisions run
    vantrel::Clock& clock_;             ///< time base of the worker's timer

    // Written on the loop (failureNoticesShown on the main queue), readable from any thread:
    // the tests and the status summary read them from wherever they run.
    std::atomic<std::int32_t> relayStatus_{RelayStatusIdle}; ///< relayStatus
    std::atomic<std::int32_t> clientCount_{0};               ///< clientCount
    std::atomic<std::int32_t> errorCount_{0};                ///< errorCount
    std::atomic<std::int32_t> failureNoticesShown_{0};       ///< failureNoticesShown
    std::atomic<bool> notificationsLimited_{false};          ///< notificationsLimited
    std::atomic<bool> headsetRequested_{false};              ///< headsetRequested
    std::string unconnectedSaid_; ///< the never-connected nodes last logged (loop)
    vantrel::AtomicShared<const std::string> headsetPortName_; ///< headsetPortName, a whole value
    std::string lastServed_; ///< the headset opened last in this run, never cleared (loop)

    /// retryPaused. Before the worker exists nothing retries: paused, so that a connection
    /// request made then makes its own attempt.
    std::atomic<bool> retryPaused_{true};
    bool workerMade_ = false; ///< createRetryTimer has run and stop() has not (loop)
    std::unique_ptr<vantrel::Timer> retryTimer_; ///< the worker's timer (loop)

    std::unique_ptr<HeadsetPortFinder> serialPort_;       ///< port discovery object
    std::atomic<vantrel::HeadsetLink*> vantrel_{nullptr}; ///< the headset link
    std::unique_ptr<ClientServer> server_;                ///< the client server
    /// Queued to by dataReceived, sent by dataReceivedDidEnd; both run on the link's loop.
    std::vector<std::shared_ptr<ClientConnection>> unsent_;
    std::vector<std::shared_ptr<ClientConnection>> sending_; ///< unsent_ while it is sent
    vantrel::AtomicShared<ReadingObserver> observer_;        ///< the view inside the relay
    /// observer_ as each batch reads it, on the link's loop.
    vantrel::AtomicShared<ReadingObserver>::Reader batchObserver_{observer_};
    const vantrel::ReadingBatch* observed_ = nullptr;    ///< the batch being fanned out (loop)
    std::atomic<std::uint64_t> droppedRaw_{0};           ///< droppedRawRecords
    std::atomic<bool> stopped_{false};                   ///< stop() has run
    std::atomic<bool> ending_{false};                    ///< applicationWillTerminate ran
    std::atomic<PortClose> closing_{PortClose::Unasked}; ///< why our own close is made
    std::atomic<int> switching_{0}; ///< switches whose dropped ports' removal is still queued
    bool releasing_ = false;        ///< the last user's release is under way (loop)
    bool awaitingReading_ = false;  ///< an opening has had no reading yet (loop)
    std::uint64_t opening_ = 0;     ///< the last opening announced (loop)
    /// The opening whose no-contact record went out and whose first reading has not come; 0
    /// when none. Read when a client's configuration is read.
    std::atomic<std::uint64_t> noContactOpening_{0};
    int probesOut_ = 0; ///< questions to the probe whose answer a decision awaits (loop)
    std::deque<std::function<void(RelayCoordinator&)>> waitingDecisions_; ///< behind them (loop)
    std::unique_ptr<vantrel::Timer> firstReadingTimer_;                   ///< its wait (loop)
    /// Guards failure_: set on the loop, read on the main queue and by headsetFailureText. Both
    /// programs run the main queue on the loop, but the tests driving the coordinator (and the
    /// application) run it on the test's own thread, and the text may be asked for anywhere.
    mutable std::mutex failureMutex_;
    std::optional<HeadsetFailure> failure_;         ///< cause of the failure last published
    std::optional<HeadsetFailure> loggedFailure_;   ///< logged since another status (main)
    std::optional<HeadsetFailure> notifiedFailure_; ///< notified since another status (main)
    std::optional<std::uint32_t> shownStatus_;      ///< last status applied (main queue)
    RecordingControl recording_;                    ///< when the recording runs
    std::once_flag portsAppearedOnce_;              ///< the port manager is observed once

    std::atomic<std::uint64_t> failuresShown_{0};  ///< failures applied on the main queue
    std::atomic<std::uint64_t> currentFailure_{0}; ///< the applied failure still current, or 0
};

} // namespace relay
