#include "coordinator/RelayCoordinator.h"

#include "coordinator/FrontEnd.h"
#include "coordinator/NotificationNames.h"
#include "coordinator/ResourceProvider.h"
#include "platform/Executor.h"
#include "platform/Log.h"
#include "platform/NumberFormat.h"
#include "platform/UserDefaults.h"
#include "serial/SerialPortManager.h"
#include "server/ConnectedApplicationProbe.h"

#include <asio/steady_timer.hpp>

#include <cstdlib>
#include <system_error>
#include <utility>

namespace relay {

namespace {

using vantrel::formatInt;
using vantrel::log;

// The tag of the failure warning: the rate limit follows that notice alone.
constexpr std::string_view kFailureIdentifier = "connectDisconnect";

// How long the tty.LumoPulse model needs after a client's arrival before it is tried.
constexpr std::chrono::milliseconds kLumoPulsePause{100};

// `text` with %1, %2, ... replaced by `values`, in order.
std::string fillIn(std::string text, const std::vector<std::string>& values) {
    for (std::size_t i = values.size(); i > 0; --i) {
        const std::string mark = "%" + std::to_string(i);
        for (auto at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + values[i - 1].size())) {
            text.replace(at, mark.size(), values[i - 1]);
        }
    }
    return text;
}

// The batch's records as one client write: raw records first when `withRaw`, then the blink,
// then the once-a-second record, each ending in `ending` ("\r\n" for raw-mode clients, "\n"
// for line-mode ones). The record texts are written here, once per format and batch, from the
// readings themselves.
std::string batchText(const vantrel::ReadingBatch& data, bool withRaw, std::string_view ending) {
    std::string text;
    if (withRaw) {
        text.reserve(data.rawEeg.size() * (vantrel::kRawRecordMaxSize + ending.size()) +
                     (data.data ? 320 : 0));
        for (const std::int16_t sample : data.rawEeg) {
            vantrel::appendRawRecord(text, sample);
            text.append(ending);
        }
    }
    if (data.blinkStrength) {
        vantrel::appendBlinkRecord(text, *data.blinkStrength);
        text.append(ending);
    }
    if (data.data) {
        vantrel::appendEegRecord(text, *data.data);
        text.append(ending);
    }
    return text;
}

// A fixed client message as line-mode clients take it: its own CR or CR LF ending, or none,
// becomes one LF.
std::string lineModeMessage(std::string_view message) {
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) {
        message.remove_suffix(1);
    }
    std::string line(message);
    line.push_back('\n');
    return line;
}

} // namespace

std::shared_ptr<RelayCoordinator> RelayCoordinator::create(RelayCoordinatorSettings settings) {
    return std::shared_ptr<RelayCoordinator>(new RelayCoordinator(std::move(settings)));
}

RelayCoordinator::RelayCoordinator(RelayCoordinatorSettings settings)
    : settings_(std::move(settings)), loop_(settings_.loop ? *settings_.loop : vantrel::coreLoop()),
      clock_(settings_.clock ? *settings_.clock : vantrel::steadyClock()),
      headsetPortName_(std::make_shared<const std::string>()),
      recording_(userDefaults(), settings_.documentsDirectory, settings_.recordingFileName) {}

RelayCoordinator::~RelayCoordinator() {
    stop();
    // Delegate calls still running on workers read server_: they end before it is cleared.
    if (server_) {
        server_->shutdown();
    }
    server_.reset();
}

void RelayCoordinator::stop() {
    stopped_.store(true);
    if (server_) {
        server_->stop();
    }
    // The timers belong to the loop: they go there, and a firing already queued finds them
    // gone. Not through onLoop, which the destructor cannot use.
    const auto stopTimers = [this] {
        workerMade_ = false;
        retryTimer_.reset();
        firstReadingTimer_.reset();
        waitingDecisions_.clear();
    };
    loop_.runAndWait(stopTimers);
    // The link may go away after this; calls still on their way then find no link.
    if (auto* link = vantrel_.exchange(nullptr); link && link->delegate().get() == this) {
        link->setDelegate(nullptr);
    }
}

// ---- start-up steps ----

void RelayCoordinator::createSerialPort() {
    serialPort_ = std::make_unique<HeadsetPortFinder>(settings_.deviceDirectory,
                                                      settings_.namedDevices, settings_.pinnedNode);
}

void RelayCoordinator::bindLink() {
    if (stopped_.load()) {
        return;
    }
    vantrel::HeadsetLink& link = settings_.linkProvider ? settings_.linkProvider()
                                                        : vantrel::HeadsetLink::sharedHeadsetLink();
    vantrel_.store(&link);
    link.setDelegate(shared_from_this());
    // Clients that arrived before any headset node existed made no attempt, and nothing else
    // would make one: a headset switched on after the EEG application started would never
    // be connected. Its node appearing is such a client's arrival for the headset.
    // Start-up and the loop's first arrival may both bind: observe once.
    std::call_once(portsAppearedOnce_, [this, &link] {
        vantrel::SerialPortManager::Observer observer;
        observer.connected = [weak = weak_from_this()](const vantrel::SerialPortList&) {
            if (auto self = weak.lock()) {
                self->serialPortsAppeared();
            }
        };
        link.portManager().setObserver(std::move(observer));
    });
}

void RelayCoordinator::serialPortsAppeared() {
    decideOnLoop([](RelayCoordinator& self) {
        if (self.stopped_.load() || self.clientCount_.load() <= 0 || self.linkConnected()) {
            return;
        }
        if (!self.retryPaused_.load()) {
            // A running worker retries on its own: the new node is tried now, not up to a
            // period later (a headset's stream begins the moment its node appears).
            if (self.retryTimer_) {
                self.retryTimer_->setNextFire(vantrel::Timer::distantPast());
            }
            return;
        }
        self.requestHeadset();
    });
}

void RelayCoordinator::onLoop(std::function<void(RelayCoordinator&)> task) {
    loop_.dispatch([weak = weak_from_this(), task = std::move(task)] {
        if (auto self = weak.lock()) {
            task(*self);
        }
    });
}

void RelayCoordinator::decideOnLoop(std::function<void(RelayCoordinator&)> decision) {
    onLoop([decision = std::move(decision)](RelayCoordinator& self) { self.decide(decision); });
}

void RelayCoordinator::decide(std::function<void(RelayCoordinator&)> decision) {
    if (probesOut_ > 0) {
        waitingDecisions_.push_back(std::move(decision));
        return;
    }
    decision(*this);
}

void RelayCoordinator::thenWithProbe(std::function<void(RelayCoordinator&, bool)> rest) {
    ++probesOut_;
    // The kernel's answer comes on the server's loop: it is carried here while the
    // coordinator lives, and so does its loop.
    askConnectedApplicationCount(ClientServer::probeSettings(), loop_,
                                 [weak = weak_from_this(), rest = std::move(rest)](int count) {
                                     if (auto self = weak.lock()) {
                                         self->loop_.dispatch([weak, rest, count] {
                                             if (auto coordinator = weak.lock()) {
                                                 coordinator->probeAnswered(count, rest);
                                             }
                                         });
                                     }
                                 });
}

void RelayCoordinator::probeAnswered(int count,
                                     const std::function<void(RelayCoordinator&, bool)>& rest) {
    vantrel::logDebug("outputstring = " + formatInt(count));
    --probesOut_;
    if (stopped_.load()) {
        waitingDecisions_.clear();
        return;
    }
    rest(*this, count >= 1);
    // What was told meanwhile is decided now, in the order it came, until a decision waits for
    // the probe again.
    while (probesOut_ == 0 && !waitingDecisions_.empty()) {
        auto next = std::move(waitingDecisions_.front());
        waitingDecisions_.pop_front();
        next(*this);
    }
}

void RelayCoordinator::createServer() {
    server_ = std::make_unique<ClientServer>(settings_.server);
    server_->setDelegate(this);
    server_->startListenPort();
}

void RelayCoordinator::createRetryTimer() {
    onLoop([](RelayCoordinator& self) {
        if (self.stopped_.load() || self.workerMade_) {
            return;
        }
        self.workerMade_ = true;
        // It starts paused, its timer made at the first resume and first firing one interval
        // later. A failure handled before the worker existed has resumed it already: that
        // resume stands, or the failed attempt would never be made again.
        if (!self.retryPaused_.load()) {
            self.makeWorkerTimer();
        }
    });
}

void RelayCoordinator::makeWorkerTimer() {
    retryTimer_ = std::make_unique<vantrel::Timer>(
        loop_, clock_.now() + settings_.retryInterval, settings_.retryInterval,
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->decide([](RelayCoordinator& coordinator) { coordinator.retryTick(); });
            }
        },
        clock_);
}

void RelayCoordinator::pauseWorker() {
    if (retryPaused_.exchange(true)) {
        return;
    }
    if (retryTimer_) {
        retryTimer_->setNextFire(vantrel::Timer::distantFuture());
    }
}

void RelayCoordinator::resumeWorker() {
    if (!retryPaused_.exchange(false)) {
        return;
    }
    if (retryTimer_) {
        retryTimer_->setNextFire(vantrel::Timer::distantPast());
    } else if (workerMade_) {
        makeWorkerTimer();
    }
}

vantrel::Clock::TimePoint RelayCoordinator::autoConnectNextFire() const {
    return retryTimer_ ? retryTimer_->nextFire() : vantrel::Timer::distantFuture();
}

bool RelayCoordinator::hasAutoConnectTimer() const {
    return retryTimer_ != nullptr;
}

std::string RelayCoordinator::headsetPortName() const {
    return *headsetPortName_.load();
}

// ---- helpers ----

std::int32_t RelayCoordinator::acceptCount() const {
    return server_ ? server_->acceptCount() : 0;
}

bool RelayCoordinator::linkConnected() const {
    auto* link = vantrel_.load();
    return link != nullptr && link->checkConnected();
}

std::string RelayCoordinator::localized(std::string_view key) const {
    return settings_.resources ? settings_.resources->localizedString(key) : std::string();
}

vantrel::UserDefaults& RelayCoordinator::userDefaults() const {
    return settings_.userDefaults ? *settings_.userDefaults : vantrel::standardUserDefaults();
}

// ---- headset connection control ----

void RelayCoordinator::requestHeadset() {
    if ((clientCount_.load() <= 0 && !observer_.load()) || !serialPort_) {
        return;
    }
    if (!serialPort_->isOnlyLumoPulseExists()) {
        connectAfterPause(false);
        return;
    }
    // This headset model needs a moment after the client's arrival; the loop goes on
    // meanwhile. Requests made together each look again after their pause, one at a time on
    // the loop: the second finds the headset the first connected and changes nothing, instead
    // of closing the port the first has just opened.
    auto pause = std::make_shared<asio::steady_timer>(loop_.context(), kLumoPulsePause);
    pause->async_wait([weak = weak_from_this(), pause](const std::error_code& error) {
        if (auto self = weak.lock(); self && !error && !self->stopped_.load()) {
            self->decide(
                [](RelayCoordinator& coordinator) { coordinator.connectAfterPause(true); });
        }
    });
}

void RelayCoordinator::connectAfterPause(bool lumoPulse) {
    const bool mobile = serialPort_->isOnlyLumoPulseMobileExists();
    const bool goOn = (!linkConnected() && mobile) || (serialPort_->isOnlyLumoPulseExists() &&
                                                       relayStatus_.load() != RelayStatusConnected);
    if (!goOn) {
        if (!mobile && !lumoPulse) {
            sayWhyNothingConnects();
        }
        return;
    }
    const bool paused = retryPaused_.load();
    if (paused && clientCount_.load() > 1 && serialPort_->isOnlyLumoPulseMobileExists()) {
        closePort(PortClose::Release);
    }
    // The status and the flag come before the attempt: a failing attempt queues its handling
    // at once, and that handling's failed status must come after the connecting status.
    publishConnecting("Connecting the headset for a client");
    headsetRequested_.store(true);
    // The request never pauses the worker. A paused one stays paused, and this attempt's
    // failure resumes it. A running one (an earlier failure's handling resumed it, maybe just
    // now) is the only thing left that retries: paused here without an attempt of its own,
    // nothing would ever try the headset again while the clients wait.
    if (!paused) {
        return;
    }
    if (auto* link = vantrel_.load()) {
        link->startAvailablePorts();
    }
}

void RelayCoordinator::sayWhyNothingConnects() {
    // Only candidates of other models: no attempt is made, and without this line nothing
    // would tell the user why. Once for each set of such nodes.
    std::string names;
    for (const auto& name : serialPort_->unconnectedCandidates()) {
        names += names.empty() ? "" : ", ";
        names += name;
    }
    if (names.empty() || names == unconnectedSaid_) {
        return;
    }
    unconnectedSaid_ = names;
    log(vantrel::LogLevel::Warning, "No headset the relay connects: " + names +
                                        " is listed, but the relay connects only " +
                                        HeadsetPortFinder::kConnectedNames);
}

void RelayCoordinator::closeHeadsetPort() {
    auto* link = vantrel_.load();
    if (link != nullptr && link->checkConnected()) {
        link->disconnect();
    }
}

void RelayCoordinator::retryTick() {
    if (!headsetRequested_.load()) {
        return;
    }
    auto* link = vantrel_.load();
    if (link != nullptr && !link->checkConnected()) {
        publishConnecting("Retrying the headset connection");
        link->startAvailablePorts();
    }
}

void RelayCoordinator::reconnectClick() {
    decideOnLoop([](RelayCoordinator& self) {
        self.publishStatus(RelayStatusConnecting);
        if (self.retryPaused_.load() && (self.acceptCount() > 0 || self.observer_.load())) {
            self.resumeWorker();
        }
    });
}

void RelayCoordinator::applyRecordingSwitch() {
    if (auto* link = vantrel_.load()) {
        recording_.switchChanged(*link);
    }
}

RecordingState RelayCoordinator::recordingState() const {
    return recording_.state(vantrel_.load());
}

// ---- link notices ----

void RelayCoordinator::headsetPortOpened(const std::string& portName) {
    if (!loop_.runsHere()) {
        onLoop([portName](RelayCoordinator& self) { self.headsetPortOpened(portName); });
        return;
    }
    vantrel::logDebug("----------------accessoryDidConnect----------------------");
    tellHeadsetChange(portName);
    // Paused before the port is shown in use: whoever sees the port sees the retries ended.
    pauseWorker();
    headsetPortName_.store(std::make_shared<const std::string>(portName));
    auto& defaults = userDefaults();
    defaults.setObjectForKey(vantrel::PlistValue(portName), "defaultPortName");
    defaults.synchronize();
    if (serialPort_) {
        serialPort_->setIsfoundDevices(true);
    }
    if (auto* link = vantrel_.load()) {
        recording_.portOpened(*link);
    }
    if (!hasUsers()) {
        // Whether to go idle waits for the probe; the opening's own steps above could not.
        decide([](RelayCoordinator& self) {
            self.thenWithProbe([](RelayCoordinator& coordinator, bool applications) {
                if (!applications && coordinator.relayStatus_.load() != RelayStatusIdle) {
                    coordinator.publishStatus(RelayStatusIdle);
                }
            });
        });
        return;
    }
    if (portName != "LumoPulse") {
        std::string line = "--->200----data:";
        line.append(kNoContactRecord);
        vantrel::logDebug(line);
        // Numbered as awaitFirstReading numbers this opening next.
        const std::uint64_t opening = opening_ + 1;
        noContactOpening_.store(opening);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        writeToClients(kNoContactRecord, false, [opening](ClientConnection& socket) {
            return socket.claimNoContact(opening);
        });
    }
    // An open port is no headset yet: connected comes with the first reading.
    publishConnecting();
    awaitFirstReading(portName);
}

void RelayCoordinator::awaitFirstReading(const std::string& portName) {
    const std::uint64_t opening = ++opening_;
    awaitingReading_ = true;
    vantrel::logDebug("Waiting for the first reading of " + portName);
    firstReadingTimer_ = std::make_unique<vantrel::Timer>(
        loop_, clock_.now() + settings_.firstReadingWait, vantrel::Clock::Duration::zero(),
        [weak = weak_from_this(), opening] {
            if (auto self = weak.lock()) {
                self->decide([opening](RelayCoordinator& coordinator) {
                    coordinator.firstReadingMissed(opening);
                });
            }
        },
        clock_);
}

void RelayCoordinator::firstReadingMissed(std::uint64_t opening) {
    if (opening != opening_ || !std::exchange(awaitingReading_, false) || !linkConnected() ||
        stopped_.load()) {
        return;
    }
    const std::string port = headsetPortName();
    vantrel::logDebug("No reading from " + port + " since its opening: closing it, trying again");
    if (hasUsers()) {
        publishFailure(HeadsetFailure::noReadings(port, settings_.firstReadingWait));
    }
    closePort(PortClose::AfterFailure);
    if (retryPaused_.load()) {
        thenWithProbe([](RelayCoordinator& self, bool applications) {
            self.retryThenCountError(applications);
        });
    } else {
        retryThenCountError(false);
    }
}

void RelayCoordinator::retryThenCountError(bool applications) {
    // The retries run before the count shows the error, as a reader of both expects.
    if (retryPaused_.load() && (applications || observer_.load() != nullptr)) {
        resumeWorker();
    }
    errorCount_.fetch_add(1);
}

void RelayCoordinator::tellHeadsetChange(const std::string& portName) {
    const std::string before = std::exchange(lastServed_, portName);
    if (before.empty() || before == portName) {
        return;
    }
    // Readings of another person may now reach an application that served someone else (a
    // lab's second headset in the same device folder): never without a word.
    vantrel::log(vantrel::LogLevel::Warning,
                 "Now reading headset " + portName + ", no longer " + before +
                     "; to keep a relay to one headset, start it with --headset NAME");
    if (settings_.frontEnd == nullptr) {
        return;
    }
    std::string title = localized("warning");
    std::string text = fillIn(localized("headsetSwitched"), {portName});
    postNotification(std::move(title), std::move(text), "headsetSwitched");
}

void RelayCoordinator::headsetPortClosed() {
    // A close the relay made itself (the last user gone, sleep, the end, another headset) is
    // no failure; one nobody asked for (unplugged, end of file, an error) is. Which it is, is
    // known only during the close.
    const PortClose why = ending_.load() ? PortClose::Release : closing_.load();
    decideOnLoop([why](RelayCoordinator& self) { self.portDidClose(why); });
}

void RelayCoordinator::portDidClose(PortClose why) {
    vantrel::logDebug("----------------accessoryDidDisconnect----------------------");
    if (serialPort_) {
        serialPort_->setIsfoundDevices(false);
    }
    // Every closing ends the recording, so none outlives its port; its file stays, and the
    // next opening's recording keeps it under a dated name (no second copy is made).
    if (auto* link = vantrel_.load()) {
        recording_.portClosed(*link);
    }
    awaitingReading_ = false;
    noContactOpening_.store(0);
    const bool ending = ending_.load();
    if (why == PortClose::Unasked) {
        publishFailure();
    }
    if (ending || why == PortClose::AfterFailure) {
        return;
    }
    if (hasUsers()) {
        if (why == PortClose::Release) {
            publishConnecting();
        }
        return;
    }
    thenWithProbe([why](RelayCoordinator& self, bool applications) {
        if (!applications &&
            (why == PortClose::Unasked || self.relayStatus_.load() != RelayStatusIdle)) {
            self.publishStatus(RelayStatusIdle);
        }
    });
}

void RelayCoordinator::closePort(PortClose why) {
    // The closed notice comes during the close, on this thread, and reads why.
    closing_.store(why);
    closeHeadsetPort();
    closing_.store(PortClose::Unasked);
}

void RelayCoordinator::closePortsOnPurpose(const std::function<void()>& closePorts) {
    closing_.store(PortClose::Release);
    closePorts();
    closing_.store(PortClose::Unasked);
}

void RelayCoordinator::switchHeadset(const std::string& pinnedNode,
                                     const std::function<void()>& relist) {
    if (serialPort_) {
        serialPort_->setPinnedNode(pinnedNode);
    }
    // The user's own choice: readings from another headset are what was asked for. Queued
    // before the close, so the next opening is handled after it.
    onLoop([](RelayCoordinator& self) { self.lastServed_.clear(); });
    switching_.fetch_add(1);
    closePortsOnPurpose([this, &relist] {
        closeHeadsetPort();
        relist();
    });
    // The removal notices of the ports the list dropped came during the relisting, and what
    // they queued on the main queue comes before this task.
    vantrel::mainQueue().post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->switching_.fetch_sub(1);
        }
    });
    decideOnLoop([](RelayCoordinator& self) {
        if (self.stopped_.load()) {
            return;
        }
        self.thenWithProbe([](RelayCoordinator& coordinator, bool applications) {
            if (!applications && coordinator.observer_.load() == nullptr) {
                return;
            }
            (void)coordinator.serialPort_->getSerialPortArray();
            coordinator.requestHeadset();
        });
    });
}

void RelayCoordinator::linkFailed(const vantrel::LinkError& error) {
    if (!loop_.runsHere()) {
        onLoop([error](RelayCoordinator& self) { self.linkFailed(error); });
        return;
    }
    vantrel::logDebug("----------------accessoryError---------------------- errorCode=" +
                      formatInt(static_cast<int>(error.kind)) +
                      ",cont=" + formatInt(failureNoticesShown_.load()));
    if (errorCount_.load() >= 1 && !(serialPort_ && serialPort_->isOnlyLumoPulseMobileExists())) {
        return;
    }
    // Handled after the step that met the error, as a notice that came on its own.
    loop_.post([weak = weak_from_this(), kind = error.kind, cause = error.cause] {
        if (auto self = weak.lock()) {
            self->decide([kind, cause](RelayCoordinator& coordinator) {
                coordinator.handleLinkFailure(kind, cause);
            });
        }
    });
}

void RelayCoordinator::handleLinkFailure(vantrel::LinkError::Kind kind,
                                         const vantrel::SerialPortError& cause) {
    const bool connecting = cause.code == vantrel::streamConnecting();
    auto rest = [kind, cause, connecting](RelayCoordinator& self, bool applications) {
        if (connecting) {
            // A Bluetooth headset being connected: still connecting, and its answer calls for
            // the next attempt.
        } else if (self.hasUsers()) {
            // Looking for the program that holds a busy device reads /proc: local files,
            // read at once.
            self.publishFailure(cause.code ? std::optional(HeadsetFailure::fromOpenError(cause))
                                           : std::nullopt);
        } else if (!applications) {
            self.publishStatus(RelayStatusIdle);
        }
        if (kind == vantrel::LinkError::Kind::Interrupt) {
            self.closeHeadsetPort();
        }
        self.retryThenCountError(applications);
    };
    // One answer serves both questions: whether to go idle and whether to retry.
    if ((!connecting && !hasUsers()) || retryPaused_.load()) {
        thenWithProbe(rest);
    } else {
        rest(*this, false);
    }
}

void RelayCoordinator::headsetPortRemoved() {
    // Whether a switch of headset dropped the port is known only while the switch runs: the
    // removal of the ports it drops is told during its relisting, on the main queue.
    const bool switching = switching_.load() > 0;
    decideOnLoop([switching](RelayCoordinator& self) { self.portRemoved(switching); });
}

void RelayCoordinator::portRemoved(bool switching) {
    vantrel::logDebug("----------------accessoryWasRemovedFromSystem----------------------");
    if (ending_.load()) {
        return; // the program's end runs removal handling on every port: no loss
    }
    if (switching) {
        return; // a port the user's choice of headset left out: no loss either
    }
    auto rest = [](RelayCoordinator& self, bool applications) {
        if (self.hasUsers()) {
            self.publishFailure();
            self.closeHeadsetPort();
        } else if (self.linkConnected()) {
            if (!applications) {
                self.publishStatus(RelayStatusIdle);
            }
        } else {
            self.publishFailure();
        }
        if (self.retryPaused_.load() && (applications || self.observer_.load() != nullptr)) {
            self.resumeWorker();
        }
    };
    if ((!hasUsers() && linkConnected()) || retryPaused_.load()) {
        thenWithProbe(rest);
    } else {
        rest(*this, false);
    }
}

// ---- fan-out ----

void RelayCoordinator::dataReceived(const vantrel::ReadingBatch& data) {
    if (serialPort_ && !serialPort_->isfoundDevices()) {
        serialPort_->setIsfoundDevices(true);
    }
    awaitingReading_ = false;
    if (noContactOpening_.load(std::memory_order_relaxed) != 0) {
        noContactOpening_.store(0);
    }
    // Readings handed over after their port closed, or while the last user's release runs,
    // are no connection.
    if (relayStatus_.load() != RelayStatusConnected && !releasing_ && linkConnected()) {
        publishStatus(RelayStatusConnected);
    }
    droppedRaw_.fetch_add(data.droppedRaw);
    // Shown to the observer once the clients' sends are done; the link keeps the batch as it is
    // until then.
    observed_ = batchObserver_.load() ? &data : nullptr;
    if (data.data) {
        std::string dataLine;
        vantrel::appendEegRecord(dataLine, *data.data);
        vantrel::logDebug("\"data\":" + dataLine + "\r\n");
    }
    if (!server_) {
        return;
    }

    // Each text is formed once per batch and format, when a client of that format is there; a
    // client gets its lines, raw then blink then data, in one write. [line mode][with raw].
    ClientConnection::Data texts[2][2];
    const bool hasRaw = !data.rawEeg.empty();
    const bool hasTail = data.blinkStrength || data.data;
    // On the server's loop, where batches come, the list is read in place: no lock, no copy.
    server_->forEachConnection([&](const std::shared_ptr<ClientConnection>& socket) {
        if (!socket->isConfigured()) {
            return;
        }
        const bool lineMode = socket->lineDelimited();
        const bool withRaw = socket->rawEnabled() && hasRaw;
        if (!withRaw && !hasTail) {
            return;
        }
        auto& text = texts[lineMode ? 1 : 0][withRaw ? 1 : 0];
        if (!text) {
            text = std::make_shared<const std::string>(
                batchText(data, withRaw, lineMode ? std::string_view("\n") : "\r\n"));
        }
        // Queued in each connection's order here; the system calls follow in
        // dataReceivedDidEnd.
        socket->queueDataWithTimeoutTag(text, -1, 1);
        unsent_.push_back(socket);
    });
}

void RelayCoordinator::dataReceivedDidEnd() {
    // Both lists keep their storage: a steady stream fans out without allocating them.
    sending_.swap(unsent_);
    for (const auto& socket : sending_) {
        socket->sendQueuedData();
    }
    sending_.clear();
    if (const vantrel::ReadingBatch* batch = std::exchange(observed_, nullptr)) {
        if (const auto observer = batchObserver_.load()) {
            observer->batchFannedOut(*batch, droppedRaw_.load());
        }
    }
}

void RelayCoordinator::writeLinkLost(std::uint64_t failure) {
    currentFailure_.store(failure);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    writeToClients(disconnectMsg, true,
                   [failure](ClientConnection& socket) { return socket.claimLinkLost(failure); });
}

void RelayCoordinator::writeToClients(std::string_view message, bool rawOnly,
                                      const std::function<bool(ClientConnection&)>& claim) {
    if (!server_) {
        return;
    }
    ClientConnection::Data bytes;
    ClientConnection::Data line; // the same message for line-mode clients, formed if one is there
    server_->forEachConnection([&](const std::shared_ptr<ClientConnection>& socket) {
        if (!socket->isConfigured() || (rawOnly && !socket->rawEnabled()) ||
            (claim && !claim(*socket))) {
            return;
        }
        const bool lineMode = socket->lineDelimited();
        auto& chosen = lineMode ? line : bytes;
        if (!chosen) {
            chosen = std::make_shared<const std::string>(lineMode ? lineModeMessage(message)
                                                                  : std::string(message));
        }
        socket->writeDataWithTimeoutTag(chosen, -1, 1);
    });
}

// ---- client arrivals and departures ----

void RelayCoordinator::addedClient() {
    decideOnLoop([](RelayCoordinator& self) {
        self.thenWithProbe([](RelayCoordinator& coordinator, bool applications) {
            coordinator.clientArrived(applications);
        });
    });
}

void RelayCoordinator::addedClientInRound(ArrivalRound& round) {
    // The round may be gone once this returns: its shared answer is taken here.
    const bool present = round.otherClientsConnected();
    decideOnLoop([present](RelayCoordinator& self) { self.clientArrived(present); });
}

void RelayCoordinator::clientArrived(bool present) {
    vantrel::logDebug("---->addedClient clientCount=" + formatInt(clientCount_.load()));
    if (clientCount_.load() == 0) {
        bindLink();
    }
    if (present) {
        clientCount_.fetch_add(1);
    }
    if (!serialPort_) {
        return;
    }
    if (!serialPort_->isfoundDevices()) {
        // Only for its side effect: it marks the headset found when a candidate exists.
        (void)serialPort_->getSerialPortArray();
    }
    if (serialPort_->isfoundDevices()) {
        requestHeadset();
        return;
    }
    if (acceptCount() > 0) {
        if (serialPort_->serialPortArray().empty()) {
            closeHeadsetPort();
            publishFailure();
        }
    } else if (linkConnected()) {
        thenWithProbe([](RelayCoordinator& self, bool applications) {
            if (!applications) {
                self.publishStatus(RelayStatusIdle);
            }
        });
    } else {
        publishFailure();
    }
}

void RelayCoordinator::clientConfigured(ClientConnection& connection) {
    // Pairs with the fence in headsetPortOpened, as below. The opening's record went to the
    // clients configured by then; one whose configuration is read a moment later, before the
    // first reading, gets it now rather than hearing nothing of the headset until its data.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint64_t opening = noContactOpening_.load();
    if (opening != 0 && connection.claimNoContact(opening)) {
        connection.writeDataWithTimeoutTag(connection.lineDelimited()
                                               ? lineModeMessage(kNoContactRecord)
                                               : std::string(kNoContactRecord),
                                           -1, 1);
    }
    if (!connection.rawEnabled()) {
        return;
    }
    // Pairs with the fence in writeLinkLost: either that write's snapshot sees this client
    // configured, or this load sees its failure.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint64_t failure = currentFailure_.load();
    // The failure's own write went out before the client said it wanted raw output: without
    // this it would hear nothing until the headset came back.
    if (failure != 0 && relayStatus_.load() == RelayStatusFailed &&
        connection.claimLinkLost(failure)) {
        connection.writeDataWithTimeoutTag(connection.lineDelimited()
                                               ? lineModeMessage(disconnectMsg)
                                               : std::string(disconnectMsg),
                                           -1, 1);
    }
}

void RelayCoordinator::clientClosed() {
    decideOnLoop([](RelayCoordinator& self) {
        vantrel::logDebug("---->clientClosed");
        self.errorCount_.store(0);
        if (!self.linkConnected()) {
            self.publishFailure();
        }
        if (self.serialPort_ && self.serialPort_->isOnlyLumoPulseExists() &&
            self.relayStatus_.load() != RelayStatusConnected) {
            self.closeHeadsetPort();
        }
    });
}

void RelayCoordinator::finalConnectionClosed() {
    decideOnLoop([](RelayCoordinator& self) { self.releaseHeadset(); });
}

void RelayCoordinator::releaseHeadset() {
    vantrel::logDebug("---->finalConnectionClosed!!! clientCount = " +
                      formatInt(clientCount_.load()) + ",accept=" + formatInt(acceptCount()));
    if (observer_.load()) {
        // The view inside the relay still shows the headset: it is let go when that closes.
        errorCount_.store(0);
        return;
    }
    errorCount_.store(0);
    pauseWorker();
    // Readings still on their way, and those decoded while the probe's answer is awaited,
    // must not turn the status back to connected between the idle status and the close.
    releasing_ = true;
    thenWithProbe([](RelayCoordinator& self, bool applications) {
        if (!applications) {
            self.errorCount_.store(0);
            self.headsetPortName_.store(std::make_shared<const std::string>());
            self.clientCount_.store(0);
            vantrel::logDebug("vrx_status = " + formatInt(self.relayStatus_.load()));
            if (self.relayStatus_.load() != RelayStatusIdle) {
                self.publishStatus(RelayStatusIdle);
            }
        }
        self.closePort(PortClose::Release);
        self.releasing_ = false;
    });
}

void RelayCoordinator::setReadingObserver(std::shared_ptr<ReadingObserver> observer) {
    const bool opening = observer != nullptr;
    if (opening == (observer_.load() != nullptr)) {
        observer_.store(std::move(observer));
        return;
    }
    observer_.store(std::move(observer));
    // The same steps as a client's arrival and the last one's departure, on the loop, but the
    // server's counts and the probe never hear of the view.
    loop_.post([weak = weak_from_this(), opening] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->decide([opening](RelayCoordinator& coordinator) {
            if (coordinator.stopped_.load() ||
                (coordinator.observer_.load() != nullptr) != opening) {
                return;
            }
            if (!opening) {
                if (coordinator.acceptCount() <= 0) {
                    coordinator.releaseHeadset();
                }
                return;
            }
            if (coordinator.clientCount_.load() == 0) {
                coordinator.bindLink();
            }
            if (!coordinator.serialPort_) {
                return;
            }
            if (!coordinator.serialPort_->isfoundDevices()) {
                (void)coordinator.serialPort_->getSerialPortArray();
            }
            if (coordinator.serialPort_->isfoundDevices()) {
                coordinator.requestHeadset();
            } else if (!coordinator.linkConnected()) {
                coordinator.publishFailure();
            }
        });
    });
}

// ---- status ----

void RelayCoordinator::publishStatus(std::int32_t status) {
    relayStatus_.store(status);
    vantrel::mainQueue().post([weak = weak_from_this(), status] {
        if (auto self = weak.lock()) {
            self->applyStatus(static_cast<std::uint32_t>(status));
        }
    });
}

void RelayCoordinator::publishConnecting(std::string_view step) {
    if (relayStatus_.load() == RelayStatusFailed) {
        // A failure being retried stays shown (icon, menu and its reconnect entry) until
        // readings come or another status replaces it: no hourglass every few seconds.
        if (!step.empty()) {
            vantrel::log(std::string(step));
        }
        return;
    }
    publishStatus(RelayStatusConnecting);
}

void RelayCoordinator::publishFailure(std::optional<HeadsetFailure> cause) {
    {
        std::lock_guard guard(failureMutex_);
        if (cause) {
            failure_ = std::move(cause);
        } else if (relayStatus_.load() != RelayStatusFailed || !failure_) {
            failure_ = HeadsetFailure{};
        }
    }
    publishStatus(RelayStatusFailed);
}

std::string RelayCoordinator::headsetFailureText() const {
    if (relayStatus_.load() != RelayStatusFailed) {
        return {};
    }
    std::lock_guard guard(failureMutex_);
    return failure_ ? failure_->text() : std::string();
}

std::optional<HeadsetFailure> RelayCoordinator::failureOwed() {
    HeadsetFailure current;
    {
        std::lock_guard guard(failureMutex_);
        current = failure_.value_or(HeadsetFailure{});
    }
    if (loggedFailure_ != current) {
        loggedFailure_ = current;
        if (const auto text = current.text(); !text.empty()) {
            log(vantrel::LogLevel::Warning, text);
        }
    }
    if (notifiedFailure_ == current) {
        return std::nullopt;
    }
    return current;
}

void RelayCoordinator::updateClientCountEntry() {
    if (settings_.frontEnd == nullptr) {
        return;
    }
    const std::int32_t count = acceptCount();
    settings_.frontEnd->setClientCountTitle(
        count <= 1 ? localized(count == 0 ? "noConnectedApp" : "oneConnectedApp")
                   : fillIn(localized("manyConnectedApps"), {formatInt(count)}));
}

std::string RelayCoordinator::headsetStateLine(std::uint32_t status) const {
    switch (status) {
    case RelayStatusIdle:
        return localized("headsetLineNotFound");
    case RelayStatusConnected:
        return localized("headsetLineConnected");
    case RelayStatusConnecting:
        return localized("headsetLineConnecting");
    case RelayStatusFailed:
        break;
    default:
        return {};
    }
    HeadsetFailure failure;
    {
        std::lock_guard guard(failureMutex_);
        failure = failure_.value_or(HeadsetFailure{});
    }
    using Cause = HeadsetFailure::Cause;
    switch (failure.cause) {
    case Cause::PermissionDenied:
        return fillIn(localized("headsetLinePermission"), {failure.path});
    case Cause::DeviceBusy:
        return failure.holder.empty()
                   ? fillIn(localized("headsetLineBusyUnknown"), {failure.path})
                   : fillIn(localized("headsetLineBusy"), {failure.path, failure.holder});
    case Cause::NotASerialDevice:
        return fillIn(localized("headsetLineNotSerial"), {failure.path});
    case Cause::NoReadings:
        return fillIn(localized("headsetLineNoReadings"), {failure.path});
    case Cause::Unknown:
        break;
    }
    return localized("headsetLineFailed");
}

bool RelayCoordinator::postStatusNotification(std::string_view titleKey,
                                              std::string_view descriptionKey,
                                              std::string_view identifier) {
    return postNotification(localized(titleKey), localized(descriptionKey), identifier,
                            Notification::Urgency::Low);
}

bool RelayCoordinator::postNotification(std::string title, std::string description,
                                        std::string_view identifier, Notification::Urgency urgency,
                                        std::vector<Notification::Action> actions) {
    Notification notification;
    notification.urgency = urgency;
    notification.actions = std::move(actions);
    notification.title = std::move(title);
    notification.description = std::move(description);
    notification.name = kPostedNotificationName;
    notification.iconData = settings_.resources ? settings_.resources->notificationIcon() : nullptr;
    notification.identifier = std::string(identifier);
    return settings_.frontEnd->postNotification(notification);
}

bool RelayCoordinator::postFailureNotification(const HeadsetFailure& failure) {
    std::string description;
    using Cause = HeadsetFailure::Cause;
    switch (failure.cause) {
    case Cause::PermissionDenied:
        description = fillIn(localized("failedHeadsetPermission"), {failure.path, failure.group});
        break;
    case Cause::DeviceBusy:
        description = failure.holder.empty()
                          ? fillIn(localized("failedHeadsetBusyUnknown"), {failure.path})
                          : fillIn(localized("failedHeadsetBusy"), {failure.path, failure.holder});
        break;
    case Cause::NotASerialDevice:
        description = fillIn(localized("failedHeadsetNotSerial"), {failure.path});
        break;
    case Cause::NoReadings:
    case Cause::Unknown:
        description = localized("failedToConnectHeadset");
        break;
    }
    std::string title = localized("warning");
    // Critical: it stays on screen until the failure ends (applyStatus
    // withdraws it) or the user closes it.
    return postNotification(
        std::move(title), std::move(description), kFailureIdentifier,
        Notification::Urgency::Critical,
        {{std::string(kReconnectAction), localized("notificationReconnect")},
         {std::string(kTroubleshootingAction), localized("notificationTroubleshooting")}});
}

bool RelayCoordinator::applyStatus(std::uint32_t status) {
    if (status != RelayStatusFailed) {
        currentFailure_.store(0);
    }
    updateClientCountEntry();
    FrontEnd* front = settings_.frontEnd;
    if (front == nullptr) {
        return true;
    }
    // A code of no known meaning changes nothing shown, the line included.
    if (const std::string line = headsetStateLine(status); !line.empty()) {
        front->setHeadsetStateLine(line);
    }
    const bool shownAlready = shownStatus_ == status;
    if (shownStatus_ == RelayStatusFailed && status != RelayStatusFailed) {
        // The warning stays until closed: once its failure is over it would tell what is no
        // longer true.
        front->withdrawNotification(std::string(kFailureIdentifier));
    }
    if (status <= RelayStatusConnecting) {
        shownStatus_ = status;
    }
    if (status == RelayStatusIdle || status == RelayStatusConnected ||
        status == RelayStatusConnecting) {
        // Another status replaced the failure: the next one is news again.
        loggedFailure_.reset();
        notifiedFailure_.reset();
    }
    switch (status) {
    case RelayStatusIdle:
        front->setReconnectItemHidden(true);
        front->setStatusImage("status_idle.png");
        postStatusNotification("information", "failedToFindHeadset", "failedToFindHeadset");
        break;
    case RelayStatusFailed: {
        if (!shownAlready) {
            front->setStatusImage("exclamation_red.png");
            front->setReconnectItemHidden(false);
        }
        // A newer status published meanwhile supersedes this failure's notice and record.
        if (relayStatus_.load() != RelayStatusFailed) {
            break;
        }
        front->registerNotificationDelegate();
        // A failure whose cause has not changed is told once, until another status comes.
        if (const auto owed = failureOwed()) {
            if (notificationsLimited_.load()) {
                if (failureNoticesShown_.load() < 1 && postFailureNotification(*owed)) {
                    notifiedFailure_ = owed;
                    failureNoticesShown_.fetch_add(1);
                }
            } else if (postFailureNotification(*owed)) {
                notifiedFailure_ = owed;
            }
        }
        writeLinkLost(failuresShown_.fetch_add(1) + 1);
        // On the link's loop, where the observer's batches come (at once when the main queue
        // runs there, as in both programs): its notices have one writer.
        onLoop([](RelayCoordinator& self) {
            if (const auto observer = self.observer_.load()) {
                observer->linkLostSent();
            }
        });
        break;
    }
    case RelayStatusConnected:
        front->setStatusImage("status_connected");
        front->setReconnectItemHidden(true);
        break;
    case RelayStatusConnecting:
        front->setStatusImage("hourglass.png");
        front->setReconnectItemHidden(true);
        break;
    default:
        break;
    }
    return true;
}

void RelayCoordinator::notificationClosed(const std::optional<std::string>& identifier) {
    // Whether it expired or the user closed it, the warning is off the screen.
    if (!notificationsLimited_.load() || identifier != kFailureIdentifier) {
        return;
    }
    // Both changes come on the main queue: no other change can come between.
    if (failureNoticesShown_.load() > 0) {
        failureNoticesShown_.fetch_sub(1);
    }
}

} // namespace relay
