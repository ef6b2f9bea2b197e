#include "ClientPool.h"

#include "relayclient/RelayClient.h"
#include "relayworld/Loopback.h"
#include "relayworld/RelayRecords.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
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

// The no-contact record as an object: without the lone CR that follows it. Taken when asked:
// the record is a string of another file, which may not be made yet while this file's
// constants are (a view made then was empty and as long as the address space, so it never
// matched, and only link-lost records ended a stretch).
std::string_view noContactObject() {
    const std::string_view record = relayworld::kNoContactRecord;
    return record.substr(0, record.size() - 1);
}

} // namespace

ClientPool::ClientPool(std::uint16_t port, std::chrono::steady_clock::time_point streamStart)
    : port_(port), streamStart_(streamStart), histogram_(kHistogramBins, 0) {}

ClientPool::~ClientPool() {
    stop();
}

bool ClientPool::add(bool raw, bool reads) {
    relayworld::LoopbackOptions options;
    if (!reads) {
        options.receiveBuffer = 4096;
    }
    auto fd = relayworld::connectLoopback(port_, options);
    if (!fd || !relayworld::sendAll(fd.get(), relayclient::configurationMessage(raw))) {
        return false;
    }
    Connection c;
    c.fd = std::move(fd);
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
                fds.push_back({watch ? c.fd.get() : -1, POLLIN, 0});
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
    const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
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
    std::size_t unfinished = std::string::npos;
    while (auto found = relayworld::nextObject(c.buffer, at, &unfinished)) {
        const auto [start, end] = *found;
        const std::string_view object(c.buffer.data() + start, end - start);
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
        } else if (object == noContactObject()) {
            ++t.noContact;
            c.haveSample = false;
        } else if (object == relayworld::kLinkLostRecord) {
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
        at = end;
    }
    // Keeps an unfinished object for the next read; what stands before it is not a message.
    c.buffer.erase(0, unfinished != std::string::npos ? unfinished : c.buffer.size());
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
