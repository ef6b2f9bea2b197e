#include "ClientPool.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::soak {

namespace {

constexpr double kSampleRate = 512.0;
// Lateness is kept from -0.5 s to +10 s in 0.1 ms steps; a sample the clock of the soak saw
// before its due time only tells that the headset started a little before its ready line.
constexpr double kHistogramFloor = -0.5;
constexpr double kHistogramStep = 1e-4;
constexpr std::size_t kHistogramBins = 105000;

const std::string kNoContact =
    "{\"veskor\":{\"attention\":0,\"meditation\":0},\"eegPower\":{\"delta\":0,\"theta\":0,"
    "\"lowAlpha\":0,\"highAlpha\":0,\"lowBeta\":0,\"highBeta\":0,\"lowGamma\":0,\"highGamma\":0},"
    "\"poorSignalLevel\":200}";
const std::string kLinkLost = "{\"poorSignalLevel\":-1}";

} // namespace

ClientPool::ClientPool(std::uint16_t port, std::chrono::steady_clock::time_point streamStart)
    : port_(port), streamStart_(streamStart), histogram_(kHistogramBins, 0) {}

ClientPool::~ClientPool() {
    stop();
    for (auto& c : connections_) {
        ::close(c.fd);
    }
}

bool ClientPool::add(bool raw, bool reads) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (!reads) {
        // Before connecting, so the window the relay sees stays small from the start.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string config = std::string("{\"enableRawOutput\": ") + (raw ? "true" : "false") +
                               ", \"format\": \"Json\"}\r\n";
    if (::send(fd, config.data(), config.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(config.size())) {
        ::close(fd);
        return false;
    }
    Connection c;
    c.fd = fd;
    c.tally.raw = raw;
    c.tally.reads = reads;
    std::lock_guard guard(mutex_);
    connections_.push_back(std::move(c));
    return true;
}

void ClientPool::start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void ClientPool::stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::vector<ClientTally> ClientPool::tallies() const {
    std::lock_guard guard(mutex_);
    std::vector<ClientTally> copy;
    for (const auto& c : connections_) {
        copy.push_back(c.tally);
    }
    return copy;
}

double ClientPool::latencyQuantileMs(double q) const {
    std::lock_guard guard(mutex_);
    std::uint64_t total = 0;
    for (auto n : histogram_) {
        total += n;
    }
    if (total == 0) {
        return 0;
    }
    const auto wanted = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
    std::uint64_t seen = 0;
    for (std::size_t bin = 0; bin < histogram_.size(); ++bin) {
        seen += histogram_[bin];
        if (seen >= wanted && seen > 0) {
            const double lateness =
                kHistogramFloor + (static_cast<double>(bin) + 1) * kHistogramStep;
            return std::max(0.0, (lateness - minLateness_) * 1000.0);
        }
    }
    return (kHistogramFloor + kHistogramBins * kHistogramStep - minLateness_) * 1000.0;
}

void ClientPool::resetLatency() {
    std::lock_guard guard(mutex_);
    std::fill(histogram_.begin(), histogram_.end(), 0);
}

void ClientPool::run() {
    std::vector<pollfd> fds;
    while (!stop_) {
        {
            std::lock_guard guard(mutex_);
            fds.clear();
            for (const auto& c : connections_) {
                const bool watch = c.tally.reads && !c.tally.closedByRelay;
                fds.push_back({watch ? c.fd : -1, POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), 50) <= 0) {
            continue;
        }
        std::lock_guard guard(mutex_);
        for (std::size_t i = 0; i < fds.size() && i < connections_.size(); ++i) {
            if (fds[i].revents != 0 && !readFrom(connections_[i])) {
                connections_[i].tally.closedByRelay = true;
            }
        }
    }
}

bool ClientPool::readFrom(Connection& c) {
    char buffer[65536];
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
        return false;
    }
    c.buffer.append(buffer, static_cast<std::size_t>(n));
    parse(c, std::chrono::steady_clock::now());
    return true;
}

void ClientPool::parse(Connection& c, std::chrono::steady_clock::time_point now) {
    std::size_t at = 0;
    for (;;) {
        const auto start = c.buffer.find('{', at);
        if (start == std::string::npos) {
            at = c.buffer.size();
            break;
        }
        int depth = 0;
        std::size_t end = start;
        for (; end < c.buffer.size(); ++end) {
            depth += c.buffer[end] == '{' ? 1 : c.buffer[end] == '}' ? -1 : 0;
            if (depth == 0) {
                break;
            }
        }
        if (end >= c.buffer.size()) {
            at = start;
            break;
        }
        const std::string_view object(c.buffer.data() + start, end + 1 - start);
        auto& t = c.tally;
        if (object.starts_with("{\"rawEeg\":")) {
            const auto sample =
                static_cast<std::int16_t>(std::strtol(object.data() + 10, nullptr, 10));
            if (!c.haveSample) {
                // Continuing the stretch that ended with the loss: samples the relay held back.
                c.staleRun = c.endOfLast && sample == static_cast<std::int16_t>(*c.endOfLast + 1);
            } else {
                const auto gap = static_cast<std::uint16_t>(sample - c.previous - 1);
                if (gap != 0 && c.staleRun) {
                    c.staleRun = false; // the held-back samples end; the new opening's begin
                } else {
                    t.lost += gap;
                }
            }
            if (c.staleRun) {
                ++t.stale;
            }
            c.haveSample = true;
            c.previous = sample;
            ++t.samples;
            t.lastRaw = now;
            measure(sample, now);
        } else if (object == kNoContact) {
            ++t.noContact;
            c.haveSample = false;
        } else if (object == kLinkLost) {
            ++t.linkLost;
            if (c.haveSample) {
                c.endOfLast = c.previous;
            }
            c.haveSample = false;
            c.staleRun = false;
        } else if (object.starts_with("{\"veskor\":")) {
            ++t.dataRecords;
        } else if (object.starts_with("{\"blinkStrength\":")) {
            ++t.blinks;
        } else {
            ++t.malformed;
        }
        at = end + 1;
    }
    c.buffer.erase(0, at);
}

void ClientPool::measure(std::int16_t sample, std::chrono::steady_clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - streamStart_).count();
    // The sample counts up wrapped to 16 bits; the clock tells which lap it belongs to.
    const double wrapped = static_cast<std::uint16_t>(sample);
    const double laps = std::round((elapsed * kSampleRate - wrapped) / 65536.0);
    const double due = (wrapped + laps * 65536.0) / kSampleRate;
    const double lateness = elapsed - due;
    minLateness_ = std::min(minLateness_, lateness);
    const double bin = (lateness - kHistogramFloor) / kHistogramStep;
    const auto index =
        static_cast<std::size_t>(std::clamp(bin, 0.0, static_cast<double>(kHistogramBins - 1)));
    ++histogram_[index];
}

} // namespace vantrel::soak
