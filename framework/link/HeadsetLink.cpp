#include "link/HeadsetLink.h"

#include "platform/Executor.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/NumberFormat.h"
#include "platform/UserDefaults.h"
#include "serial/SerialPort.h"
#include "serial/SerialPortManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

namespace vantrel {
namespace {

// The longest pause honoured, so that any interval converts to a clock duration.
constexpr double kLongestInterval = 86400.0;

double usableInterval(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        return 0;
    }
    return std::min(seconds, kLongestInterval);
}

std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(value));
}

// How long the port lets bytes gather between reads at `interval`.
double readHold(double interval) {
    return std::min(interval, HeadsetLink::kLongestReadHold);
}

// The shortest time between the starts of two deliveries. Deliveries follow the port's reads,
// one per hold; half a hold of slack lets a delivery that came late (a busy loop) be followed
// by the next read's delivery on time instead of dragging every later one behind.
double passSpacing(double interval) {
    return interval - readHold(interval) / 2;
}

} // namespace

HeadsetLink& HeadsetLink::sharedHeadsetLink() {
    // Leaked on purpose: the core loop runs until the process ends and must never meet a
    // destroyed link during exit.
    static HeadsetLink* shared = // NOLINT
        new HeadsetLink(standardUserDefaults(), SerialPortManager::sharedSerialPortManager());
    return *shared;
}

HeadsetLink::HeadsetLink(UserDefaults& defaults, SerialPortManager& manager, EventLoop& loop)
    : defaults_(defaults), manager_(manager), loop_(loop), decoder_(data_), recording_(decoder_),
      availablePorts_(std::make_shared<const PortList>()),
      dispatchTimer_(std::make_unique<asio::steady_timer>(loop.context())) {
    logDebug("VantrelPello: Initialized. Version: " + formatInt(getVersion()));
}

HeadsetLink::~HeadsetLink() {
    for (const auto& port : *availablePorts_.load()) {
        if (port->delegate() == this) {
            port->setDelegate(nullptr);
        }
    }
    // What the loop still runs of the link (a chunk posted before the ports let go, the
    // timer's wait) finishes before the members go; later tasks find the link ended.
    const auto end = [this] {
        *loopAlive_ = false;
        dispatchTimer_.reset();
    };
    loop_.runAndWait(end);
}

bool HeadsetLink::isCandidateName(std::string_view name) {
    return std::any_of(kCandidatePrefixes.begin(), kCandidatePrefixes.end(),
                       [name](std::string_view prefix) { return name.starts_with(prefix); });
}

void HeadsetLink::startAvailablePorts() {
    std::string remembered;
    const bool defaultSet = defaults_.objectForKey(kDefaultSerialPortKey).has_value();
    if (defaultSet) {
        remembered = defaults_.stringForKey(kDefaultSerialPortKey).value_or("");
        logDebug("default port name:" + remembered);
    }

    // Built and ordered here, then published whole: readers see the old or the new list.
    auto ports = std::make_shared<PortList>();
    std::size_t defaultIndex = 0;
    bool defaultFound = false;
    for (const auto& port : manager_.availablePorts()) {
        if (!isCandidateName(port->name())) {
            continue;
        }
        ports->push_back(port);
        logDebug("---" + port->name());
        if (defaultSet && port->name() == remembered) {
            defaultIndex = ports->size() - 1;
            defaultFound = true;
        }
    }
    if (defaultSet) {
        if (defaultFound && defaultIndex != 0) {
            std::rotate(ports->begin(), ports->begin() + static_cast<std::ptrdiff_t>(defaultIndex),
                        ports->begin() + static_cast<std::ptrdiff_t>(defaultIndex) + 1);
            for (const auto& port : *ports) {
                logDebug("---" + port->name());
            }
        } else if (!defaultFound) {
            defaults_.removeObjectForKey(kDefaultSerialPortKey);
            defaults_.synchronize();
        }
    }
    availablePorts_.store(ports);

    SerialPortError failure; // of the first candidate that would not open
    for (const auto& port : *ports) {
        const bool wasOpen = port->isOpen();
        if (!wasOpen) {
            // Noted before the open, so the port's own opened notice, whenever it runs, finds
            // the opening it belongs to.
            std::lock_guard guard(openingsMutex_);
            ++openings_[port.get()].made;
            openingsPending_.store(true, std::memory_order_release);
        }
        applyReadHold(*port);
        const std::error_code error = port->open();
        if (!port->isOpen()) {
            if (!failure.code && error) {
                failure = SerialPortError{error, error.message(), port->path()};
            }
            {
                std::lock_guard guard(openingsMutex_);
                if (--openings_[port.get()].made == 0) {
                    openings_.erase(port.get());
                    openingsPending_.store(!openings_.empty(), std::memory_order_release);
                }
            }
            if (error == streamConnecting()) {
                // A Bluetooth headset being connected: this attempt is that connection, whose
                // answer calls for the next; a later candidate opened now would pass it over.
                failure = SerialPortError{error, error.message(), port->path()};
                break;
            }
            continue;
        }
        port->setDelegate(this);
        setDefaultSerialPort(*port);
        if (!wasOpen) {
            // Runs after the port's opened notice, posted even on the loop: a client whose
            // configuration the loop has yet to read when the attempt opens the port is to hear
            // of the opening too. If that notice ran before the link was the port's delegate,
            // this one announces (or the port's first read, when it comes first).
            laterOnLoop([this, port] { settleOpening(port); });
        }
        wakeDispatch(); // readings that waited while no port was open go out now
        return;
    }
    if (const auto receiver = delegate()) {
        receiver->linkFailed(LinkError{LinkError::Kind::NoPortOpened, failure});
    }
}

bool HeadsetLink::checkConnected() const {
    return anyOpen(*availablePorts_.load());
}

bool HeadsetLink::anyOpen(const PortList& ports) {
    return std::any_of(ports.begin(), ports.end(), [](const auto& port) { return port->isOpen(); });
}

bool HeadsetLink::disconnect() {
    const auto ports = manager_.availablePorts();
    logDebug("PelloSerialPortManager.availablePorts = " +
             formatInt(static_cast<long long>(ports.size())));
    for (const auto& port : ports) {
        logDebug("---" + port->name());
        if (isCandidateName(port->name()) && port->isOpen()) {
            port->close();
            break;
        }
    }
    return checkConnected();
}

void HeadsetLink::setDefaultSerialPort(const SerialPort& port) {
    defaults_.setObjectForKey(PlistValue(port.name()), kDefaultSerialPortKey);
    defaults_.synchronize();
    logDebug("reset default port name:" +
             defaults_.stringForKey(kDefaultSerialPortKey).value_or(""));
}

std::vector<std::shared_ptr<SerialPort>> HeadsetLink::availablePorts() const {
    return *availablePorts_.load();
}

// The recording's calls run on the loop behind the chunks posted before them, so the rows
// decoded before a call are in the file it ends or replaces.
void HeadsetLink::startRecordingWithFlag(const std::string& directory, std::uint8_t flag) {
    loop_.runAndWait([&] { recording_.startRecordingWithFlag(directory, flag); });
}

void HeadsetLink::startRecordingWithFlag(const std::string& directory, std::uint8_t flag,
                                         const std::string& fileName) {
    loop_.runAndWait([&] { recording_.startRecordingWithFlag(directory, flag, fileName); });
}

void HeadsetLink::endRecording() {
    loop_.runAndWait([&] { recording_.endRecording(); });
}

void HeadsetLink::stopRecording(const std::string& destination) {
    loop_.runAndWait([&] { recording_.stopRecording(destination); });
}

void HeadsetLink::setDelegate(std::shared_ptr<HeadsetLinkDelegate> delegate) {
    delegate_.store(std::move(delegate));
}

void HeadsetLink::setDispatchInterval(double seconds) {
    dispatchInterval_.store(seconds);
    for (const auto& port : *availablePorts_.load()) {
        applyReadHold(*port);
    }
    onLoop([this] { rescheduleDispatch(); });
}

void HeadsetLink::serialPortWasOpened(SerialPort& port) {
    // On the loop, where the port's reads come: told before the port posts its first read
    // (at once on the loop, or from the opening thread ahead of that post), so the opening is
    // announced before any reading of it.
    onLoop([this, port = port.shared_from_this()] {
        {
            std::lock_guard guard(openingsMutex_);
            const auto it = openings_.find(port.get());
            if (it != openings_.end() && it->second.announced < it->second.made) {
                ++it->second.announced;
            }
        }
        announceOpening(*port);
        wakeDispatch(); // readings that waited while the port was closed (sleep and wake) go out
    });
}

void HeadsetLink::serialPortDidRead(SerialPort& port, const ReadResult& result) {
    switch (result.kind) {
    case ReadResult::Kind::Data:
        if (loop_.runsHere()) {
            receiveData(port, result.data);
            return;
        }
        onLoop([this, port = port.shared_from_this(), data = result.data] {
            receiveData(*port, data);
        });
        return;
    case ReadResult::Kind::Timeout:
    case ReadResult::Kind::EndOfFile:
    case ReadResult::Kind::Error:
        // The port's log says which; to the delegate each is the headset gone quiet.
        onLoop([this] { connectionInterrupted(); });
        return;
    }
}

void HeadsetLink::receiveData(SerialPort& port, const std::vector<std::uint8_t>& data) {
    // The port may read its first chunk before an attempt's settling of the opening reaches
    // the loop; the delegate must hear of the opening before any reading of it (clients
    // get the no-contact record first), so the announcement moves ahead of the data.
    bool announceNow = false;
    // Streaming, no opening is pending: the lock is for the moments after an attempt.
    if (openingsPending_.load(std::memory_order_acquire)) {
        std::lock_guard guard(openingsMutex_);
        const auto it = openings_.find(&port);
        if (it != openings_.end() && it->second.announced < it->second.made) {
            ++it->second.announced;
            announceNow = true;
        }
    }
    if (announceNow) {
        announceOpening(port);
    }
    // A chunk read on a loop other than the link's can reach it after its port closed.
    // Waiting for an open port, its readings would reach clients after the link-lost record
    // of the loss, or after the next opening's no-contact record.
    decodeOnLoop(data, !port.isOpen());
}

void HeadsetLink::serialPortWasRemovedFromSystem(SerialPort& /*port*/) {
    logDebug("--serialPortWasRemovedFromSystem");
    deliverWaitingRecords();
    if (const auto receiver = delegate()) {
        receiver->headsetPortRemoved();
    }
}

void HeadsetLink::serialPortDidEncounterError(SerialPort& port, const SerialPortError& error) {
    const auto tell = [this, name = port.description(), error] {
        log(LogLevel::Warning, "--serialPortDidEncounterError " + name + " " + error.description);
        if (const auto receiver = delegate()) {
            receiver->linkFailed(LinkError{LinkError::Kind::PortError, error});
        }
    };
    if (loop_.runsHere() || isMainThread()) {
        tell();
    } else {
        onLoop(tell);
    }
}

void HeadsetLink::serialPortWasClosed(SerialPort& port) {
    log("--Serial port " + port.description() + " was closed");
    if (const auto receiver = delegate()) {
        receiver->headsetPortClosed();
    }
}

void HeadsetLink::connectionInterrupted() {
    log(LogLevel::Warning, "--HeardSet its powed off ,after conected");
    deliverWaitingRecords();
    if (const auto receiver = delegate()) {
        receiver->linkFailed(LinkError{LinkError::Kind::Interrupt, {}});
    }
}

void HeadsetLink::settleOpening(const std::shared_ptr<SerialPort>& port) {
    bool announced = false;
    {
        std::lock_guard guard(openingsMutex_);
        const auto it = openings_.find(port.get());
        if (it == openings_.end()) {
            return;
        }
        if (it->second.announced > 0) {
            --it->second.announced;
            announced = true;
        }
        if (--it->second.made == 0) {
            openings_.erase(it);
            openingsPending_.store(!openings_.empty(), std::memory_order_release);
        }
    }
    if (!announced) {
        announceOpening(*port);
    }
}

void HeadsetLink::announceOpening(SerialPort& port) {
    log("--Serial port " + port.description() + " was opened");
    if (const auto receiver = delegate()) {
        receiver->headsetPortOpened(port.name());
    }
    setCountReceived(0);
}

void HeadsetLink::applyReadHold(SerialPort& port) const {
    port.setReadCoalescing(seconds(readHold(usableInterval(dispatchInterval_.load()))));
}

void HeadsetLink::onLoop(std::function<void()> task) {
    loop_.dispatch([alive = std::weak_ptr<bool>(loopAlive_), task = std::move(task)] {
        if (const auto living = alive.lock(); living && *living) {
            task();
        }
    });
}

void HeadsetLink::laterOnLoop(std::function<void()> task) {
    loop_.post([alive = std::weak_ptr<bool>(loopAlive_), task = std::move(task)] {
        if (const auto living = alive.lock(); living && *living) {
            task();
        }
    });
}

void HeadsetLink::wakeDispatch() {
    onLoop([this] { scheduleDispatch(); });
}

void HeadsetLink::decodeOnLoop(std::span<const std::uint8_t> data, bool portClosed) {
    recording_.renewIfGone();
    decoder_.parseByte(data);
    if (portClosed) {
        deliverNow();
        return;
    }
    scheduleDispatch();
}

void HeadsetLink::scheduleDispatch() {
    if (timerArmed_ || data_.empty() || !anyOpen(*loopPorts_.load())) {
        return; // a delivery is due already, nothing waits, or the readings wait for a port
    }
    const auto now = std::chrono::steady_clock::now();
    if (lastPass_ != std::chrono::steady_clock::time_point::min()) {
        const auto earliest =
            lastPass_ + seconds(passSpacing(usableInterval(dispatchInterval_.load())));
        if (now < earliest) {
            timerArmed_ = true;
            dispatchTimer_->expires_at(earliest);
            dispatchTimer_->async_wait([this, alive = std::weak_ptr<bool>(loopAlive_),
                                        generation = timerGeneration_](const std::error_code&) {
                const auto living = alive.lock();
                if (!living || !*living || generation != timerGeneration_) {
                    return; // the link ended, or a new interval rescheduled the delivery
                }
                timerArmed_ = false;
                scheduleDispatch();
            });
            return;
        }
    }
    lastPass_ = now;
    deliverNow();
}

void HeadsetLink::rescheduleDispatch() {
    if (timerArmed_) {
        ++timerGeneration_;
        timerArmed_ = false;
        dispatchTimer_->cancel();
    }
    scheduleDispatch();
}

void HeadsetLink::deliverNow() {
    if (data_.empty()) {
        return;
    }
    data_.takeInto(batch_);
    const auto receiver = batchDelegate_.load();
    if (!receiver) {
        return;
    }
    try {
        receiver->dataReceived(batch_);
    } catch (const std::exception& e) {
        // The link serves every later connection; one failed batch must not end it.
        log(std::string("dispatch: batch dropped: ") + e.what());
    }
    receiver->dataReceivedDidEnd();
}

void HeadsetLink::deliverWaitingRecords() {
    // Chunks posted before this one are decoded first, in order.
    loop_.runAndWait([this] {
        try {
            if (*loopAlive_) {
                deliverNow();
            }
        } catch (const std::exception& e) {
            log(std::string("dispatch: batch dropped: ") + e.what());
        }
    });
}

} // namespace vantrel
