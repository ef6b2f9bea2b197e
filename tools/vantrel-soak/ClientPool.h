#pragma once

#include "platform/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::soak {

/// What one client of the relay has seen so far.
struct ClientTally {
    bool raw = false;              ///< asked for raw output
    bool reads = true;             ///< reads what arrives (a stalled client does not)
    bool closedByRelay = false;    ///< the relay closed the connection
    std::uint64_t samples = 0;     ///< raw records
    std::uint64_t lost = 0;        ///< samples missing between two raw records of one stretch
    std::uint64_t stale = 0;       ///< samples of a lost opening delivered after the next one
    std::uint64_t dataRecords = 0; ///< full records, the no-contact record not counted
    std::uint64_t blinks = 0;      ///< blink records
    std::uint64_t noContact = 0;   ///< no-contact records (the headset opened)
    std::uint64_t linkLost = 0;    ///< link-lost records (the headset went)
    std::uint64_t malformed = 0;   ///< messages of no known form
    std::chrono::steady_clock::time_point lastRaw; ///< arrival of the latest raw record
};

/// Clients of the relay on loopback, all served by one polling thread. Raw clients of a
/// counting headset (vantrel-sim --counting) check that samples follow each other without a
/// gap inside each stretch between the headset's opening and its loss, and measure how late
/// each sample arrives.
class ClientPool {
public:
    /// `streamStart` is when the counting headset's sample 0 fell due (roughly).
    explicit ClientPool(std::uint16_t port, std::chrono::steady_clock::time_point streamStart);
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    /// Connects one client and sends it the configuration object; false when it cannot.
    /// A stalled client never reads and asks the kernel for a small receive buffer.
    bool add(bool raw, bool reads = true);
    /// Starts the polling thread.
    void start();
    /// Stops it (the connections stay open until the pool goes).
    void stop();
    /// A copy of every client's tally.
    std::vector<ClientTally> tallies() const;
    /// Latency of the raw samples above the fastest one seen, at quantile `q` (0..1), in ms.
    double latencyQuantileMs(double q) const;
    /// Forgets the latencies measured so far (after the warm-up).
    void resetLatency();

private:
    /// One connection and what it has left unparsed.
    struct Connection {
        UniqueFd fd;                           ///< the socket
        std::string buffer;                    ///< bytes not yet split into messages
        ClientTally tally;                     ///< what it has seen
        bool haveSample = false;               ///< a sample was seen in the current stretch
        std::int16_t previous = 0;             ///< the latest sample of the stretch
        std::optional<std::int16_t> endOfLast; ///< the last sample before the latest loss
        bool staleRun = false; ///< the current stretch still carries the lost opening's samples
    };

    /// The polling thread's loop.
    void run();
    /// Reads what one connection has; false when it is gone.
    bool readFrom(Connection& c);
    /// Splits and counts the complete messages of one connection.
    void parse(Connection& c, std::chrono::steady_clock::time_point now);
    /// Records the lateness of one sample.
    void measure(std::int16_t sample, std::chrono::steady_clock::time_point now);

    std::uint16_t port_;                                ///< the relay's port
    std::chrono::steady_clock::time_point streamStart_; ///< sample 0's due time
    mutable std::mutex mutex_;                          ///< guards connections_ and histogram_
    std::vector<Connection> connections_;               ///< every client
    std::vector<std::uint64_t> histogram_;              ///< lateness in 0.1 ms steps
    double minLateness_ = 1e9;                          ///< the fastest sample's lateness (s)
    std::atomic<bool> stop_{false};                     ///< asks the thread to end
    std::thread thread_;                                ///< the polling thread
};

} // namespace vantrel::soak
