#include "serial/SerialPort.h"

#include "platform/Log.h"
#include "platform/LoopTimer.h"
#include "platform/NumberFormat.h"
#include "platform/Timer.h"
#include "platform/UniqueFd.h"
#include "serial/ConnectionInterruptDetector.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// One reader cycle: a wait for bytes ends empty after this long. The silence detector counts
// these cycles, so they are its steps.
constexpr auto kReadWait = 100ms;
// The modem lines are read at most this often, each time the loop handles the port anyway.
constexpr auto kPinCheckInterval = 10ms;
constexpr std::size_t kReadSize = 1024;
// A stream that came while nobody opens the port any more (the last client left during the
// connect) is given back after this long: longer than the 3 s between retries, so that the
// next attempt takes it even if the call for one at its coming went unheard.
constexpr auto kUnusedStreamHold = std::chrono::seconds(5);

class StreamCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "serial stream"; }
    std::string message(int value) const override {
        return value == 1 ? "connecting" : "the connection was refused";
    }
};

const StreamCategory& streamCategory() {
    static const StreamCategory category;
    return category;
}

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<const SerialPort*, std::weak_ptr<SerialPort>>> ports;
};

Registry& registry() {
    // Leaked on purpose: ports may be released while static destructors run at exit.
    static auto* r = new Registry; // NOLINT
    return *r;
}

bool speedFor(unsigned long rate, speed_t& speed) {
    static constexpr std::pair<unsigned long, speed_t> kSpeeds[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& [value, code] : kSpeeds) {
        if (value == rate) {
            speed = code;
            return true;
        }
    }
    return false;
}

// The device has no modem-status lines (every pseudo-terminal, some adapters).
bool meansNoModemLines(int error) {
    return error == ENOTTY || error == EINVAL;
}

int ioctlModemLines(int fd, int& lines) {
    return ::ioctl(fd, TIOCMGET, &lines) == 0 ? 0 : errno;
}

// The device has left the system.
bool meansDeviceGone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

} // namespace

std::error_code streamConnecting() {
    return {1, streamCategory()};
}

std::error_code streamRefused() {
    return {2, streamCategory()};
}

std::shared_ptr<SerialPort> SerialPort::serialPortWithPath(std::string_view path) {
    return serialPortWithPath(path, deviceDirectory());
}

std::shared_ptr<SerialPort> SerialPort::serialPortWithPath(std::string_view path,
                                                           const std::filesystem::path& directory) {
    auto device = deviceFromBSDPath(path, directory);
    if (!device) {
        return nullptr;
    }
    return serialPortWithDevice(*device);
}

std::shared_ptr<SerialPort> SerialPort::serialPortWithDevice(const SerialDevice& device) {
    if (device.calloutPath.empty()) {
        return nullptr;
    }
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    for (const auto& [raw, weak] : r.ports) {
        if (auto live = weak.lock(); live && live->path() == device.calloutPath) {
            return live;
        }
    }
    auto port = std::make_shared<SerialPort>(Passkey{}, device);
    r.ports.emplace_back(port.get(), port);
    return port;
}

std::shared_ptr<SerialPort> SerialPort::existingPortWithPath(std::string_view path) {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    for (const auto& [raw, weak] : r.ports) {
        if (auto live = weak.lock(); live && live->path() == path) {
            return live;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<SerialPort>> SerialPort::allSerialPorts() {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    std::vector<std::shared_ptr<SerialPort>> ports;
    for (const auto& [raw, weak] : r.ports) {
        if (auto live = weak.lock()) {
            ports.push_back(std::move(live));
        }
    }
    return ports;
}

SerialPort::SerialPort(Passkey, SerialDevice device)
    : device_(std::move(device)), path_(device_.calloutPath), name_(device_.name) {}

// What the loop keeps of one opening. Made by open(), let go by close(); every handler of the
// opening holds it, so it ends with the last of them. It holds its port, as an open port
// lives until it is closed.
struct SerialPort::Opening {
    Opening(std::shared_ptr<SerialPort> p, EventLoop& l, Clock& c)
        : port(std::move(p)), loop(l), clock(c), descriptor(l.context()) {}

    // Where a cycle is.
    enum class Phase {
        Waiting,   // for bytes, until the cycle ends
        Holding,   // letting bytes gather after a read, until the hold ends
        WaitingOut // the rest of a cycle whose read found end of file or failed
    };

    const std::shared_ptr<SerialPort> port;
    EventLoop& loop;
    Clock& clock;
    int fd = -1;
    asio::posix::stream_descriptor descriptor; // the loop's own handle on fd; never closes it
    std::atomic<bool> closed{false};

    // Everything below belongs to the loop.
    ConnectionInterruptDetector detector;
    std::array<std::uint8_t, kReadSize> buffer{};
    Phase phase = Phase::Waiting;
    bool awaiting = false;      // a wait for readability is pending
    bool writeAwaiting = false; // a wait for the device to take more output is pending
    bool registered = false;    // the descriptor is in the loop's epoll set
    Clock::TimePoint cycleEnd = Timer::distantPast(); // when the current cycle's wait ends empty
    // The cycle timer is moved only when it fires early, not at every read: a stream moves
    // the cycle's end a few hundred times a second.
    Clock::TimePoint cycleTimerAt = Timer::distantFuture();
    std::unique_ptr<LoopTimer> cycleTimer;
    std::unique_ptr<LoopTimer> holdTimer;
    std::string said; // the outcome the log told last, so a run of them is told once

    ModemLinesReader readPins;                           // TIOCMGET, or a test's stand-in
    bool pinsActive = false;                             // the device has modem lines, still there
    int pinLines = 0;                                    // lines seen at the last check
    Clock::TimePoint pinsChecked = Timer::distantPast(); // when the last check ran
};

SerialPort::~SerialPort() {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    std::erase_if(r.ports, [this](const auto& entry) { return entry.first == this; });
}

void SerialPort::setBaudRate(unsigned long baudRate) {
    if (baudRate_.exchange(baudRate) != baudRate) {
        setPortOptions();
    }
}

void SerialPort::setNumberOfStopBits(std::uint64_t stopBits) {
    if (numberOfStopBits_.exchange(stopBits) != stopBits) {
        setPortOptions();
    }
}

void SerialPort::setShouldEchoReceivedData(bool echo) {
    if (shouldEcho_.exchange(echo) != echo) {
        setPortOptions();
    }
}

void SerialPort::setParity(std::uint64_t parity) {
    const std::uint64_t stored = parity > 2 ? 0 : parity;
    if (parity_.exchange(stored) != stored) {
        setPortOptions();
    }
}

void SerialPort::setUsesRTSCTSFlowControl(bool uses) {
    if (usesRTSCTS_.load() == uses) {
        return;
    }
    const bool wasOpen = isOpen();
    close();
    usesRTSCTS_.store(uses);
    setPortOptions();
    if (wasOpen) {
        open();
    }
}

void SerialPort::setRTS(bool rts) {
    if (rts_.exchange(rts) != rts) {
        applyModemBit(TIOCM_RTS, rts);
    }
}

void SerialPort::setDTR(bool dtr) {
    if (dtr_.exchange(dtr) != dtr) {
        applyModemBit(TIOCM_DTR, dtr);
    }
}

void SerialPort::applyModemBit(int bit, bool on) {
    const int fd = fileDescriptor_.load();
    if (fd == 0 || !hasModemLines_.load()) {
        return;
    }
    int lines = 0;
    ::ioctl(fd, TIOCMGET, &lines);
    lines = on ? (lines | bit) : (lines & ~bit);
    if (::ioctl(fd, TIOCMSET, &lines) != 0) {
        const int error = errno;
        if (meansNoModemLines(error)) {
            hasModemLines_.store(false);
            return;
        }
        notifyDelegateOfPosixError(error);
    }
}

std::size_t SerialPort::pendingOutputSize() const {
    std::lock_guard guard(writeMutex_);
    return writeBuffer_.size();
}

void SerialPort::setPortOptions() {
    const int fd = fileDescriptor_.load();
    if (fd < 1 || isStream()) {
        return;
    }
    termios options{};
    ::tcgetattr(fd, &options);
    ::cfmakeraw(&options);
    options.c_cc[VMIN] = 1;
    options.c_cc[VTIME] = 2;
    options.c_cflag |= CS8;
    switch (parity_.load()) {
    case 2:
        options.c_cflag |= PARENB;
        options.c_cflag &= ~PARODD;
        break;
    case 1:
        options.c_cflag |= PARENB | PARODD;
        break;
    default:
        options.c_cflag &= ~PARENB;
        break;
    }
    if (numberOfStopBits_.load() > 1) {
        options.c_cflag |= CSTOPB;
    } else {
        options.c_cflag &= ~CSTOPB;
    }
    if (shouldEcho_.load()) {
        options.c_lflag |= ECHO;
    } else {
        options.c_lflag &= ~ECHO;
    }
    if (usesRTSCTS_.load()) {
        options.c_cflag |= CRTSCTS;
    } else {
        options.c_cflag &= ~CRTSCTS;
    }
    options.c_cflag |= CREAD | HUPCL | CLOCAL;
    options.c_lflag &= ~(ICANON | ISIG);
    speed_t speed = B0;
    int result = -1;
    if (speedFor(baudRate_.load(), speed) && ::cfsetspeed(&options, speed) == 0) {
        result = ::tcsetattr(fd, TCSANOW, &options);
    }
    if (result != 0) {
        log(LogLevel::Warning,
            "Unable to set options on " + description() + ": " + formatInt(result));
    }
}

std::error_code SerialPort::openNode(int& fd) {
    fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd <= 0) {
        int error = errno;
        if (fd == 0) {
            // 0 stands for "closed" here; a descriptor 0 cannot be kept as an open port.
            ::close(fd);
            error = EBADF;
        }
        // Each retry fails alike; whoever reports the attempt's failure says why, once.
        logDebug("Cannot open " + path_ + ": " + std::system_category().message(error));
        notifyDelegateOfPosixError(error);
        return std::error_code(error, std::system_category());
    }
    UniqueFd owned(fd);
    // A node that opens but takes no line settings (a link turned to /dev/null, a file) is
    // no serial device: a failed attempt like any other, said once, not an opening that ends
    // at once and is made again.
    termios current{};
    if (::tcgetattr(fd, &current) != 0 || ::tcsetattr(fd, TCSANOW, &current) != 0) {
        const int error = errno;
        if (!saidNotASerialDevice_.exchange(true)) {
            logDebug("Cannot open " + path_ + ": no serial device (" +
                     std::system_category().message(error) + ")");
        }
        notifyDelegateOfPosixError(error);
        // ENOTTY is what a node that takes no line settings answers, whatever failed here.
        return std::error_code(ENOTTY, std::system_category());
    }
    saidNotASerialDevice_.store(false);
    // Exclusive: flock keeps other cooperating programs out, TIOCEXCL every other opener.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        logDebug("Cannot open " + path_ + ": the device is in use by another program");
        notifyDelegateOfPosixError(error);
        return std::error_code(error, std::system_category());
    }
    ::ioctl(fd, TIOCEXCL);
    fd = owned.release();
    return {};
}

std::error_code SerialPort::open() {
    std::unique_lock guard(openMutex_);
    if (isOpen()) {
        return {};
    }
    const bool stream = connector_ != nullptr;
    int fd = -1;
    if (const auto error = stream ? takeStream(fd) : openNode(fd)) {
        return error;
    }
    UniqueFd owned(fd);
    // The descriptor stays non-blocking: the loop reads what has arrived and writes what the
    // device takes, and never waits in a read or a write.
    EventLoop* chosen = loop_.load();
    EventLoop& loop = chosen != nullptr ? *chosen : coreLoop();
    auto o = std::make_shared<Opening>(shared_from_this(), loop, *clock_.load());
    std::error_code waitable;
    o->descriptor.assign(fd, waitable);
    if (waitable) {
        sayWantOfResource("the event loop cannot wait for it (" + waitable.message() + ")");
        if (stream) {
            releaseStream(std::move(owned));
        } else {
            ::ioctl(fd, TIOCNXCL);
        }
        notifyDelegateOfPosixError(waitable.value());
        return waitable;
    }
    o->fd = fd;
    o->registered = true;
    fileDescriptor_.store(owned.release());
    if (!stream) {
        ::tcgetattr(fd, &originalPortAttributes_);
        setPortOptions();
    }

    const ModemLinesReader readLines =
        modemLinesReader_ ? modemLinesReader_ : ModemLinesReader(ioctlModemLines);
    int lines = 0;
    // A stream has no modem lines to read or drive.
    hasModemLines_.store(!stream);
    if (const int error = stream ? 0 : readLines(fd, lines); error != 0) {
        lines = 0;
        if (meansNoModemLines(error)) {
            hasModemLines_.store(false);
        } else {
            notifyDelegateOfPosixError(error);
        }
    }
    const bool requestedRTS = rts_.load();
    const bool requestedDTR = dtr_.load();
    setRTS((lines & TIOCM_RTS) != 0);
    setDTR((lines & TIOCM_DTR) != 0);
    setRTS(requestedRTS);
    setDTR(requestedDTR);

    // The pins are checked each time the loop handles the port anyway: a timer of their own
    // would wake the process a hundred times a second for lines that hardly ever change.
    o->readPins = readLines;
    o->pinsActive = hasModemLines_.load();
    // What the flags hold, so the first check stores whatever differs.
    o->pinLines = (CTS() ? TIOCM_CTS : 0) | (DSR() ? TIOCM_DSR : 0) | (DCD() ? TIOCM_CD : 0);
    const std::weak_ptr<Opening> weak = o;
    // One-shot timers of the port's clock, moved on the loop as the cycles go, a few hundred
    // times a second while a headset streams; their handlers run on the loop.
    o->cycleTimer = std::make_unique<LoopTimer>(loop, o->clock, [weak] {
        if (auto opening = weak.lock()) {
            opening->port->cycleEnded(opening);
        }
    });
    o->holdTimer = std::make_unique<LoopTimer>(loop, o->clock, [weak] {
        auto opening = weak.lock();
        if (opening && !opening->closed.load() && opening->phase == Opening::Phase::Holding) {
            opening->phase = Opening::Phase::Waiting;
            opening->port->readArrived(opening);
            if (!opening->closed.load() && opening->phase != Opening::Phase::Holding) {
                // Out of the hold: the cycle's empty end is watched again.
                opening->port->armCycleTimer(*opening);
            }
        }
    });
    opening_ = o;
    {
        std::lock_guard writeGuard(writeMutex_);
        writeBuffer_.clear();
        writing_ = false;
    }
    saidWantOfResource_.store(false);
    watchesForSilence_.store(false);
    guard.unlock();

    // Told before the loop reads anything, so the opened notice comes before any data.
    if (auto* delegate = this->delegate()) {
        delegate->serialPortWasOpened(*this);
    }
    loop.post([o] {
        if (!o->closed.load()) {
            o->port->beginCycle(*o);
            o->port->readArrived(o);
        }
    });
    return {};
}

void SerialPort::sayWantOfResource(const std::string& what) {
    if (!saidWantOfResource_.exchange(true)) {
        log(LogLevel::Error,
            "Cannot open " + path_ + ": " + what + "; tried again with the next attempt");
    }
}

void SerialPort::setModemLinesReader(ModemLinesReader reader) {
    std::lock_guard guard(openMutex_);
    modemLinesReader_ = std::move(reader);
}

bool SerialPort::close() {
    std::unique_lock guard(openMutex_);
    const int fd = fileDescriptor_.load();
    if (fd == 0) {
        return true;
    }
    {
        std::lock_guard writeGuard(writeMutex_);
        writeBuffer_.clear();
        writing_ = false;
    }
    const bool stream = connector_ != nullptr;
    if (!stream) {
        termios attributes{};
        if (::tcgetattr(fd, &attributes) == 0) {
            // Without flow control the drain below cannot be held up by a peer that stopped us.
            attributes.c_cflag &= ~CRTSCTS;
            ::tcsetattr(fd, TCSANOW, &attributes);
        }
        ::tcsetattr(fd, TCSADRAIN, &originalPortAttributes_);
    }
    fileDescriptor_.store(0);
    const std::shared_ptr<Opening> o = std::move(opening_);
    o->closed.store(true);
    watchesForSilence_.store(false);
    if (!stream) {
        // The device is free for the next opening from here, even before the descriptor goes.
        ::ioctl(fd, TIOCNXCL);
        ::flock(fd, LOCK_UN);
    }
    guard.unlock();

    // The loop must be done with the descriptor before its number can be handed out again,
    // and no result of this opening may reach the delegate after the close.
    const auto letGo = [o] {
        // Cancels the waits; their handlers find the opening closed.
        o->cycleTimer->cancel();
        o->holdTimer->cancel();
        if (o->registered) {
            o->descriptor.release();
            o->registered = false;
        }
    };
    o->loop.runAndWait(letGo);
    if (stream) {
        // Given back, so that the headset is disconnected, not merely left unread.
        releaseStream(UniqueFd(fd));
        if (auto* delegate = this->delegate()) {
            delegate->serialPortWasClosed(*this);
        }
        return true;
    }
    const int result = ::close(fd);
    const int error = errno;
    if (result != 0) {
        // Linux releases the descriptor even when close reports an error, so the port is
        // closed whatever the result: report the error, then close as usual.
        notifyDelegateOfPosixError(error);
    }
    logDebug("delegate ");
    if (auto* delegate = this->delegate()) {
        delegate->serialPortWasClosed(*this);
    }
    return true;
}

bool SerialPort::sendData(std::string_view bytes) {
    return sendData(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool SerialPort::sendData(std::span<const std::uint8_t> bytes) {
    std::shared_ptr<Opening> o;
    {
        std::lock_guard guard(openMutex_);
        if (fileDescriptor_.load() == 0 || !opening_) {
            return false;
        }
        o = opening_;
    }
    std::lock_guard guard(writeMutex_);
    writeBuffer_.insert(writeBuffer_.end(), bytes.begin(), bytes.end());
    if (!writing_ && !writeBuffer_.empty()) {
        writing_ = true;
        o->loop.post([o] { o->port->flushOutput(o); });
    }
    return true;
}

void SerialPort::flushOutput(const std::shared_ptr<Opening>& o) {
    int error = 0;
    {
        std::lock_guard guard(writeMutex_);
        if (o->closed.load()) {
            return;
        }
        while (!writeBuffer_.empty()) {
            const ssize_t written = ::write(o->fd, writeBuffer_.data(), writeBuffer_.size());
            if (written >= 0) {
                writeBuffer_.erase(writeBuffer_.begin(), writeBuffer_.begin() + written);
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                if (const auto unwaitable = makeWaitable(*o)) {
                    error = unwaitable.value();
                    break;
                }
                // The rest goes once the device takes more; writing_ stays set meanwhile.
                o->writeAwaiting = true;
                o->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                         [o](const std::error_code& waited) {
                                             o->writeAwaiting = false;
                                             if (!waited && !o->closed.load()) {
                                                 o->port->flushOutput(o);
                                             }
                                         });
                return;
            }
            error = errno;
            break;
        }
        writing_ = false;
    }
    if (error != 0) {
        notifyDelegateOfPosixError(error); // the bytes stay for the next sendData
    }
}

void SerialPort::setStreamConnector(std::shared_ptr<const SerialStreamConnector> connector) {
    std::lock_guard guard(openMutex_);
    connector_ = std::move(connector);
}

bool SerialPort::isStream() const {
    std::lock_guard guard(openMutex_);
    return connector_ != nullptr;
}

std::string SerialPort::openFailure() const {
    std::lock_guard guard(openMutex_);
    return refusalShown_;
}

void SerialPort::hangUp() {
    std::shared_ptr<Opening> o;
    {
        std::lock_guard guard(openMutex_);
        if (connector_ == nullptr) {
            return;
        }
        o = opening_;
    }
    if (!o) {
        return;
    }
    // The wait for bytes then finds the stream ended and the read comes to end of file, as
    // when the headset hangs up.
    o->loop.post([o] {
        if (!o->closed.load()) {
            ::shutdown(o->fd, SHUT_RDWR);
        }
    });
}

std::error_code SerialPort::takeStream(int& fd) {
    if (connectedStream_) {
        fd = connectedStream_.release();
        const int flags = ::fcntl(fd, F_GETFL);
        // Read like a device node: what has arrived, never waiting in the read.
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            const int error = errno;
            releaseStream(UniqueFd(fd));
            notifyDelegateOfPosixError(error);
            return {error, std::system_category()};
        }
        refusalShown_.clear();
        return {};
    }
    if (!openFailure_.empty()) {
        // This attempt fails with the refusal; the next one connects again.
        refusalShown_ = std::exchange(openFailure_, {});
        return streamRefused();
    }
    if (!connecting_) {
        connecting_ = true;
        const auto connector = connector_;
        EventLoop& loop = connector->loop != nullptr ? *connector->loop : coreLoop();
        loop.post([weak = weak_from_this(), connector] {
            connector->connect([weak, connector](UniqueFd stream, std::string failure) {
                if (auto self = weak.lock()) {
                    self->streamAnswered(std::move(stream), std::move(failure));
                } else if (stream) {
                    connector->release(std::move(stream));
                }
            });
        });
    }
    return streamConnecting();
}

void SerialPort::streamAnswered(UniqueFd stream, std::string failure) {
    std::shared_ptr<const SerialStreamConnector> connector;
    std::uint64_t generation = 0;
    bool say = false;
    {
        std::lock_guard guard(openMutex_);
        connecting_ = false;
        connector = connector_;
        if (stream) {
            connectedStream_ = std::move(stream);
            generation = ++streamGeneration_;
            openFailure_.clear();
            lastRefusal_.clear();
        } else {
            openFailure_ = failure.empty() ? std::string("no stream came") : failure;
            say = openFailure_ != lastRefusal_;
            lastRefusal_ = openFailure_;
        }
    }
    if (say) {
        // Each retry is refused alike while the headset is away: said once until that changes.
        log(LogLevel::Warning, "Cannot connect " + name_ + " (" + path_ +
                                   "): " + (failure.empty() ? "no stream came" : failure));
    }
    if (connector == nullptr) {
        return;
    }
    if (generation != 0) {
        EventLoop& loop = connector->loop != nullptr ? *connector->loop : coreLoop();
        auto timer = std::make_shared<asio::steady_timer>(loop.context(), kUnusedStreamHold);
        timer->async_wait([timer, weak = weak_from_this(), generation](const std::error_code&) {
            if (auto self = weak.lock()) {
                self->releaseUnusedStream(generation);
            }
        });
    }
    if (connector->answered) {
        connector->answered();
    }
}

void SerialPort::releaseUnusedStream(std::uint64_t generation) {
    UniqueFd unused;
    {
        std::lock_guard guard(openMutex_);
        if (generation != streamGeneration_ || !connectedStream_) {
            return;
        }
        unused = std::move(connectedStream_);
    }
    logDebug("Releasing " + name_ + ": no attempt took its stream");
    releaseStream(std::move(unused));
}

void SerialPort::releaseStream(UniqueFd stream) {
    std::shared_ptr<const SerialStreamConnector> connector;
    {
        std::lock_guard guard(openMutex_);
        connector = connector_;
    }
    if (connector == nullptr || !connector->release) {
        return; // closed as it goes
    }
    EventLoop& loop = connector->loop != nullptr ? *connector->loop : coreLoop();
    auto held = std::make_shared<UniqueFd>(std::move(stream));
    loop.post([connector, held] { connector->release(std::move(*held)); });
}

void SerialPort::cleanupAfterSystemRemoval() {
    // Told where the removal was seen, as every other notice is, and closed there right after:
    // whoever runs the removal handling finds the port closed once it returns.
    if (auto* d = delegate()) {
        d->serialPortWasRemovedFromSystem(*this);
    }
    close();
}

void SerialPort::notifyDelegateOfPosixError(int error) {
    const SerialPortError report{std::error_code(error, std::system_category()),
                                 std::system_category().message(error), path_};
    if (auto* d = delegate()) {
        d->serialPortDidEncounterError(*this, report);
    }
}

std::error_code SerialPort::makeWaitable(Opening& o) {
    std::error_code error;
    if (!o.registered) {
        o.descriptor.assign(o.fd, error);
        o.registered = !error;
    }
    return error;
}

void SerialPort::beginCycle(Opening& o) {
    o.cycleEnd = o.clock.now() + kReadWait;
    armCycleTimer(o);
}

void SerialPort::armCycleTimer(Opening& o) {
    if (o.cycleTimerAt == Timer::distantFuture()) {
        o.cycleTimerAt = o.cycleEnd;
        o.cycleTimer->setNextFire(o.cycleEnd);
    }
}

void SerialPort::awaitBytes(const std::shared_ptr<Opening>& o) {
    o->phase = Opening::Phase::Waiting;
    if (o->awaiting) {
        return;
    }
    if (const auto unwaitable = makeWaitable(*o)) {
        notifyDelegateOfPosixError(unwaitable.value());
        o->phase = Opening::Phase::WaitingOut;
        return;
    }
    o->awaiting = true;
    o->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                             [o](const std::error_code& error) {
                                 o->awaiting = false;
                                 if (o->closed.load() || error == asio::error::operation_aborted) {
                                     return;
                                 }
                                 if (error) {
                                     // What a failed poll was: told, then the cycle waits out.
                                     o->port->notifyDelegateOfPosixError(error.value());
                                     o->phase = Opening::Phase::WaitingOut;
                                     return;
                                 }
                                 o->port->readArrived(o);
                             });
}

bool SerialPort::readArrived(const std::shared_ptr<Opening>& o) {
    Opening& opening = *o;
    if (opening.pinsActive) {
        checkPins(opening);
    }
    if (opening.closed.load()) {
        return true;
    }
    ssize_t count = 0;
    do {
        count = ::read(opening.fd, opening.buffer.data(), opening.buffer.size());
    } while (count < 0 && errno == EINTR);
    const int error = errno;
    if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        // Nothing has arrived: a wait only now, with the line drained, so no arrival slips
        // between the read and the wait.
        awaitBytes(o);
        return false;
    }
    // The wait found the descriptor ready: a cycle with data for the detector, whatever the
    // read then came to.
    opening.detector.cycle(true);
    watchesForSilence_.store(opening.detector.isArmed());
    if (count > 0) {
        deliver(opening, ReadResult::ofData(std::vector<std::uint8_t>(
                             opening.buffer.begin(), opening.buffer.begin() + count)));
        if (opening.closed.load()) {
            return true;
        }
        // A new cycle; its timer is armed below unless a hold ends first.
        opening.cycleEnd = opening.clock.now() + kReadWait;
        // Only a steady stream is held: the detector counts reads, and twenty holds would
        // leave a stream that just began or came back after a gap unwatched for 0.4 s, so a
        // headset switched off in that time would never be reported. Read at once, the
        // twenty come within some 40 ms.
        const auto hold = readCoalescing_.load();
        if (hold > Clock::Duration::zero() && static_cast<std::size_t>(count) < kReadSize &&
            opening.detector.isArmed()) {
            opening.phase = Opening::Phase::Holding;
            const auto holdEnd = opening.clock.now() + hold;
            opening.holdTimer->setNextFire(holdEnd);
            if (holdEnd >= opening.cycleEnd) {
                armCycleTimer(opening);
            } else if (opening.cycleTimerAt != Timer::distantFuture()) {
                // The hold's end reads, so the cycle cannot end empty before it: one timer
                // per hold wakes a steady stream, not a cycle timer beside it.
                opening.cycleTimerAt = Timer::distantFuture();
                opening.cycleTimer->setNextFire(Timer::distantFuture());
            }
            // Out of the epoll set until the hold ends: every arrival would wake the loop.
            if (!opening.writeAwaiting) {
                opening.descriptor.release();
                opening.registered = false;
            }
            return true;
        }
        armCycleTimer(opening);
        if (static_cast<std::size_t>(count) == kReadSize) {
            // More may wait: read it next, behind whatever else the loop has to do.
            asio::post(opening.loop.context(), [o] {
                if (!o->closed.load()) {
                    o->port->readArrived(o);
                }
            });
            return true;
        }
        awaitBytes(o);
        return true;
    }
    // End of file, or a device that is gone (EIO): one result per cycle. The descriptor stays
    // ready, so the rest of the cycle is waited out instead of spinning on it.
    deliver(opening, count == 0
                         ? ReadResult::endOfFile()
                         : ReadResult::failure(std::error_code(error, std::system_category())));
    opening.phase = Opening::Phase::WaitingOut;
    return true;
}

void SerialPort::cycleEnded(const std::shared_ptr<Opening>& o) {
    Opening& opening = *o;
    opening.cycleTimerAt = Timer::distantFuture();
    if (opening.closed.load()) {
        return;
    }
    const auto now = opening.clock.now();
    if (now < opening.cycleEnd) {
        // Bytes came since the timer was set: the cycle that runs now ends later.
        opening.cycleTimerAt = opening.cycleEnd;
        opening.cycleTimer->setNextFire(opening.cycleEnd);
        return;
    }
    switch (opening.phase) {
    case Opening::Phase::WaitingOut:
        opening.phase = Opening::Phase::Waiting;
        beginCycle(opening);
        readArrived(o);
        return;
    case Opening::Phase::Holding:
        // A hold as long as the cycle ends with it: what gathered is read, or the wait was
        // empty.
        opening.holdTimer->setNextFire(Timer::distantFuture());
        opening.phase = Opening::Phase::Waiting;
        if (readArrived(o)) {
            return;
        }
        break;
    case Opening::Phase::Waiting:
        break;
    }
    if (opening.pinsActive) {
        checkPins(opening);
        if (opening.closed.load()) {
            return;
        }
    }
    if (opening.detector.cycle(false)) {
        watchesForSilence_.store(false);
        deliver(opening, ReadResult::timeout());
        if (opening.closed.load()) {
            return;
        }
    }
    watchesForSilence_.store(opening.detector.isArmed());
    // A detector neither armed nor counting a streak takes nothing from an empty wait: the
    // cycles stop until bytes come, unless the modem lines are checked with them.
    if (opening.detector.isArmed() || opening.detector.readyStreak() > 0 || opening.pinsActive) {
        beginCycle(opening);
    }
}

void SerialPort::deliver(Opening& o, const ReadResult& result) {
    if (o.closed.load()) {
        return;
    }
    std::string said;
    switch (result.kind) {
    case ReadResult::Kind::Data:
        o.said.clear();
        break;
    case ReadResult::Kind::Timeout:
        log(LogLevel::Warning, "No bytes from " + name_ + " for " +
                                   formatInt(ConnectionInterruptDetector::kEmptyWaitsToFire *
                                             std::chrono::milliseconds(kReadWait).count()) +
                                   " ms after a steady stream: it fell silent");
        o.said.clear();
        break;
    case ReadResult::Kind::EndOfFile:
        said = "End of file on " + name_ + ": the other end hung up";
        break;
    case ReadResult::Kind::Error:
        said = "Cannot read " + name_ + ": " + result.error.message();
        break;
    }
    if (!said.empty() && said != o.said) {
        log(LogLevel::Warning, said);
        o.said = std::move(said);
    }
    if (auto* d = delegate()) {
        d->serialPortDidRead(*this, result);
    }
}

void SerialPort::checkPins(Opening& o) {
    const auto now = o.clock.now();
    if (o.pinsChecked != Timer::distantPast() && now - o.pinsChecked < kPinCheckInterval) {
        return;
    }
    o.pinsChecked = now;
    int lines = 0;
    const int error = o.readPins(o.fd, lines);
    if (error != 0) {
        if (meansNoModemLines(error)) {
            hasModemLines_.store(false);
            o.pinsActive = false;
            return;
        }
        // Told first: the removal and the close follow it on the loop's next turn, as the
        // port's users close ports from the removal notice and the read under way must not
        // find its opening gone beneath it.
        notifyDelegateOfPosixError(error);
        if (meansDeviceGone(error)) {
            o.pinsActive = false;
            asio::post(o.loop.context(),
                       [self = shared_from_this()] { self->cleanupAfterSystemRemoval(); });
        }
        return;
    }
    const int changed = (lines ^ o.pinLines) & (TIOCM_CTS | TIOCM_DSR | TIOCM_CD);
    o.pinLines = lines;
    if (changed == 0) {
        return;
    }
    if ((changed & TIOCM_CTS) != 0) {
        setCTS((lines & TIOCM_CTS) != 0);
    }
    if ((changed & TIOCM_DSR) != 0) {
        setDSR((lines & TIOCM_DSR) != 0);
    }
    if ((changed & TIOCM_CD) != 0) {
        setDCD((lines & TIOCM_CD) != 0);
    }
}

} // namespace vantrel
