// side_by_side: vantrel-relay and ser2net (Debian's plain serial-to-TCP relay) fed the same
// headset stream and serving the same number of raw clients, measured in the same run.
//
// One generator thread writes every packet of a counting headset stream (raw sample n is n) to
// two pseudo-terminals at the same instant, one opened by the relay and one by ser2net. Each
// relay gets N clients on loopback that count the samples they receive: relay clients ask for
// raw output and read the JSON lines, ser2net clients decode the packets of the byte stream.
// Per N the program prints the delivered fraction, CPU, wake-ups (voluntary plus involuntary
// context switches of every thread), latency from the headset's write to the client's read,
// and resident memory of both relays; then, with every client gone, the idle wake-ups.
//
//   side_by_side --ser2net PATH [--clients 1,10,100,1000] [--duration S] [--warmup S]
//                [--interval S] [--idle S] [--threads]
//
// bench/side-by-side.sh installs ser2net when it is missing, builds and runs this.

#include "relayclient/RelayClient.h"
#include "relayworld/ChildProcess.h"
#include "relayworld/Loopback.h"
#include "relayworld/RelayWorld.h"
#include "relayworld/TempDir.h"
#include "streamgen/StreamGenerator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantrel::relayworld::ChildProcess;
using vantrel::relayworld::readText;
using vantrel::relayworld::RelayWorld;

// Filled by main and passed unchanged to each run. All times are in seconds.
struct Options {
    std::filesystem::path bin; // beside this program
    // A name without a slash is searched for by findProgram; one with a slash is taken as a path.
    std::string ser2net = "ser2net";
    // One complete run per entry, in this order, each with freshly started relays. startSer2net
    // writes a limit of 1000 connections into its config, so a larger count here needs that limit
    // raised too.
    std::vector<int> clients = {1, 10, 100, 1000};
    double duration = 10;
    double warmup = 3;
    // Any negative value leaves --dispatch-interval off the relay's command line; 0 is a real
    // value and is passed on.
    double interval = -1; // the relay's default
    // With 0 or less the idle measurement is skipped and its column shows a dash.
    double idle = 5;
    bool threads = false;
    bool keep = false;
};

// ---- the headset ----

// A counting headset written to several pseudo-terminals at the same instants.
class Headset {
public:
    // Opens one pseudo-terminal per line, already in raw mode. In the default mode the terminal
    // layer would echo and translate bytes, so binary packets would not reach the relay as
    // written.
    explicit Headset(std::size_t lines) {
        for (std::size_t i = 0; i < lines; ++i) {
            termios raw{};
            ::cfmakeraw(&raw);
            int master = -1;
            int slave = -1;
            char name[256] = {};
            if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
                throw std::runtime_error("openpty failed");
            }
            // A relay that does not read must not hold up the other one.
            ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
            // The three vectors grow together, so slavePath(i) names the far end of masters_[i].
            masters_.push_back(master);
            slaves_.push_back(slave);
            names_.emplace_back(name);
        }
    }
    // The writer is joined before the descriptors are closed; otherwise it could write to a number
    // that is closed or already belongs to something else.
    ~Headset() {
        stop();
        for (int fd : masters_) {
            ::close(fd);
        }
        for (int fd : slaves_) {
            ::close(fd);
        }
    }
    // The writer thread holds `this` and the descriptors have one owner, so a copy would be wrong
    // on both counts.
    Headset(const Headset&) = delete;
    Headset& operator=(const Headset&) = delete;

    // `line` must be below the count given to the constructor; it is not checked.
    const std::string& slavePath(std::size_t line) const { return names_[line]; }

    // For one use per object: assigning over a running std::thread ends the program, and after
    // stop() the flag stays set, so a new writer would leave its loop at once.
    void start() {
        writer_ = std::thread([this] { run(); });
    }
    // May be called again, as the destructor does after runOnce already has: the thread is no
    // longer joinable then. The writer looks at the flag once per packet, so the join can take as
    // long as the wait for the next raw sample.
    void stop() {
        stop_.store(true);
        if (writer_.joinable()) {
            writer_.join();
        }
    }
    // When the sample with this 16-bit value was last written (0 when never).
    Clock::rep writtenAt(std::uint16_t value) const {
        return written_[value].load(std::memory_order_relaxed);
    }
    // Samples written within [from, to).
    std::uint64_t writtenBetween(Clock::time_point from, Clock::time_point to) const {
        // Counts slots of the table, not writes. Each 16-bit value has one slot holding its latest
        // write, so the result is right only while fewer than 65536 samples are written between
        // the start of the window and this call. Slots never written hold 0 and fall before any
        // real window.
        std::uint64_t count = 0;
        for (const auto& at : written_) {
            const auto t = at.load();
            // Each comparison adds 0 or 1. A stamp equal to `from` counts and one equal to `to`
            // does not, the same test as in ClientSet::sample, so the delivered fraction divides
            // like by like.
            count += t >= from.time_since_epoch().count() && t < to.time_since_epoch().count();
        }
        return count;
    }

private:
    // Only raw samples are paced. Any other packet the generator yields goes out straight after
    // the one before it.
    void run() {
        vantrel::StreamOptions options;
        options.countingRaw = true;
        vantrel::StreamGenerator generator(options);
        const auto start = Clock::now();
        std::uint64_t raw = 0;
        while (!stop_.load()) {
            // The generator does not say what kind of packet it returned; a change in its count of
            // raw packets across next() tells.
            const auto before = generator.stats().rawPackets;
            const auto packet = generator.next();
            const bool isRaw = generator.stats().rawPackets != before;
            if (isRaw) {
                // The due time is worked out from the start, not from the previous sample, so a
                // late wake-up does not shift the samples after it. At a rate of 500 per second,
                // sample 1000 would be due 1000 * 1e9 / 500 ns = 2 s after the start.
                std::this_thread::sleep_until(
                    start + std::chrono::nanoseconds(raw * 1'000'000'000ull /
                                                     vantrel::StreamGenerator::kSampleRate));
                // Stamped before the packet is written, so the time a client spends waiting
                // includes the write itself. The cast wraps: sample 65536 takes the slot of sample
                // 0.
                written_[static_cast<std::uint16_t>(raw)].store(
                    Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
                // Must advance for raw packets alone, to stay in step with the number the counting
                // generator puts into them.
                ++raw;
            }
            // One stamp serves every line, so the latency of a later line includes the writes to
            // the lines before it.
            for (int fd : masters_) {
                // A full line (nobody reads it yet) drops the packet, as a headset's bytes fall
                // on the floor while nobody has the device open.
                [[maybe_unused]] const auto n = ::write(fd, packet.data(), packet.size());
            }
        }
    }

    std::vector<int> masters_;
    std::vector<int> slaves_; // kept open so each line exists before its relay opens it
    std::vector<std::string> names_;
    // Indexed by the sample's 16-bit value, in ticks of the steady clock. Atomic because the
    // writer fills it while the clients' reader threads look stamps up.
    std::array<std::atomic<Clock::rep>, 65536> written_{};
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// ---- the clients ----

// A latency histogram in 10 µs steps up to 10 s.
class Histogram {
public:
    // The bin is the latency divided by 10 µs, rounded down: 0.000125 s gives 12.5 and lands in
    // bin 12. Clamping puts negative values in bin 0 and those past the range in the last bin,
    // while max_ keeps the exact figure.
    void add(double seconds) {
        const auto bin = static_cast<std::size_t>(
            std::clamp(seconds / kStep, 0.0, static_cast<double>(bins_.size() - 1)));
        ++bins_[bin];
        ++total_;
        max_ = std::max(max_, seconds);
    }
    // Adds bin by bin, which works because every histogram has the same number of bins and the
    // same step.
    void merge(const Histogram& other) {
        for (std::size_t i = 0; i < bins_.size(); ++i) {
            bins_[i] += other.bins_[i];
        }
        total_ += other.total_;
        max_ = std::max(max_, other.max_);
    }
    // Walks up the bins until they hold the wanted share and returns the upper edge of that bin,
    // so the result can lie up to one step above the true latency. With 5 latencies and q = 0.5,
    // wanted is ceil(2.5) = 3; if the third one sits in bin 12 the answer is 13 * 0.01 = 0.13 ms.
    // An empty histogram gives 0.
    double quantileMs(double q) const {
        if (total_ == 0) {
            return 0;
        }
        const auto wanted = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < bins_.size(); ++i) {
            seen += bins_[i];
            if (seen >= wanted) {
                return (static_cast<double>(i) + 1) * kStep * 1000;
            }
        }
        // The bins add up to total_, so this is reached only for a q above 1.
        return maxMs();
    }
    double maxMs() const { return max_ * 1000; }

private:
    static constexpr double kStep = 1e-5;
    // A million counters of 8 bytes make about 8 MB per histogram. The vector keeps them on the
    // heap, which matters because each reader thread has one as a local variable, and it makes
    // copying a histogram costly.
    std::vector<std::uint64_t> bins_ = std::vector<std::uint64_t>(1'000'000, 0);
    std::uint64_t total_ = 0;
    double max_ = 0;
};

// Selects the parser for the received bytes and whether a client sends a configuration message
// after connecting.
enum class Speaks { Records, Packets };

// One client's connection and what it has left unparsed.
struct Connection {
    vantrel::UniqueFd fd;
    // Touched only by the one reader thread that serves this connection, hence no lock. After
    // parsing it holds at most the beginning of an unfinished line or packet.
    std::string pending;
    // Atomic, as is the next counter, because the main thread polls them while the reader adds to
    // them.
    std::atomic<std::uint64_t> received{0}; // every sample, in the window or not
    std::atomic<std::uint64_t> counted{0};  // samples written inside the window
};

// Clients of one relay, read by a few epoll threads. A sample counts when it was written
// inside the measuring window.
class ClientSet {
public:
    // The order of use is connect, start, openWindow, stop, closeAll. The readers walk
    // connections_ without a lock, so it must not change between start and stop. The headset is
    // kept by reference and must outlive this object.
    ClientSet(const Headset& headset, Speaks speaks) : headset_(headset), speaks_(speaks) {}
    // The readers hold plain pointers to the connections, so they have to be joined before the
    // connections go.
    ~ClientSet() {
        stop();
        closeAll();
    }
    ClientSet(const ClientSet&) = delete;
    ClientSet& operator=(const ClientSet&) = delete;

    // Throws at the first client that cannot connect; those already connected stay in the set and
    // are closed with it.
    void connect(std::uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            auto fd = vantrel::relayworld::connectLoopback(port);
            if (!fd) {
                throw std::runtime_error("cannot connect client " + std::to_string(i) + ": " +
                                         std::strerror(errno));
            }
            // Only the relay has to be asked for raw output. ser2net passes on the headset's bytes
            // as they are, so its clients send nothing.
            if (speaks_ == Speaks::Records) {
                vantrel::relayworld::sendAll(fd.get(),
                                             vantrel::relayclient::configurationMessage(true));
            }
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
            connections_.push_back(std::make_unique<Connection>());
            connections_.back()->fd = std::move(fd);
        }
    }

    // The division rounds down and is then clamped to 1..4: 100 clients give 0 and so 1 thread,
    // 500 give 2, 1000 give 4, and more clients still get 4.
    void start() {
        const std::size_t threads =
            std::clamp<std::size_t>(connections_.size() / 250, 1, 4); // a reader per 250 clients
        for (std::size_t t = 0; t < threads; ++t) {
            readers_.emplace_back([this, t, threads] { run(t, threads); });
        }
    }
    // Each reader sees the flag after its current round, at the latest when its 50 ms wait ends.
    // Clearing the list makes a second call harmless. The flag is never lowered again, so a set
    // cannot be restarted.
    void stop() {
        stop_.store(true);
        for (auto& reader : readers_) {
            reader.join();
        }
        readers_.clear();
    }
    // Call after stop(). The counters go with the connections, so counted() and waiting() must be
    // read first.
    void closeAll() { connections_.clear(); }

    // Until this is called both limits are 0 and no stamp is below the upper one, so samples
    // received during the warm-up raise `received` but are not counted.
    void openWindow(Clock::time_point from, Clock::time_point to) {
        from_.store(from.time_since_epoch().count());
        to_.store(to.time_since_epoch().count());
    }
    // The sum over all clients; runOnce divides it by the samples due times the number of clients.
    std::uint64_t counted() const {
        std::uint64_t sum = 0;
        for (const auto& c : connections_) {
            sum += c->counted;
        }
        return sum;
    }
    std::size_t size() const { return connections_.size(); }
    // Clients that have not received a sample yet.
    std::size_t waiting() const {
        // Can be polled while the readers run: the vector stays as it is and only the atomic
        // counters change.
        return static_cast<std::size_t>(
            std::count_if(connections_.begin(), connections_.end(),
                          [](const auto& c) { return c->received.load() == 0; }));
    }
    // Empty until the readers have ended, since each one adds its figures as its last act. Call
    // stop() first.
    Histogram latency() const {
        std::lock_guard guard(mutex_);
        return latency_;
    }

private:
    void run(std::size_t index, std::size_t stride) {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        // Shares the clients out by stride: with 1000 clients and 4 readers, reader 1 serves
        // clients 1, 5, 9 and so on up to 997.
        for (std::size_t i = index; i < connections_.size(); i += stride) {
            epoll_event event{};
            event.events = EPOLLIN;
            // The event carries the address of the Connection, so no lookup is needed per event.
            // The address stays valid because each Connection has its own heap allocation.
            event.data.ptr = connections_[i].get();
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, connections_[i]->fd.get(), &event);
        }
        // Collected per thread and merged at the end, so that no lock is taken per sample.
        Histogram local;
        std::array<epoll_event, 256> events{};
        char buffer[65536];
        while (!stop_.load()) {
            // The 50 ms limit lets the loop notice stop_ even when nothing arrives. If the wait
            // fails, n is -1, the inner loop does nothing and the wait is tried again.
            const int n = ::epoll_wait(epoll, events.data(), events.size(), 50);
            for (int e = 0; e < n; ++e) {
                auto& c = *static_cast<Connection*>(events[e].data.ptr);
                // One read per event is enough: epoll is level-triggered here, so whatever did not
                // fit the buffer makes the next wait return at once.
                const ssize_t got = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
                // Taken once, straight after the read, so that every sample in the chunk shares
                // one arrival time and parsing is not counted as latency.
                const auto now = Clock::now();
                if (got <= 0) {
                    // 0 means the relay closed the connection. Left in the epoll set it would be
                    // reported as readable forever and the thread would spin. An error is simply
                    // skipped.
                    if (got == 0) {
                        ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd.get(), nullptr);
                    }
                    continue;
                }
                c.pending.append(buffer, static_cast<std::size_t>(got));
                if (speaks_ == Speaks::Records) {
                    parseRecords(c, now, local);
                } else {
                    parsePackets(c, now, local);
                }
            }
        }
        ::close(epoll);
        // Several readers end at about the same time and all merge into latency_.
        std::lock_guard guard(mutex_);
        latency_.merge(local);
    }

    // Books one received sample. Whether it counts depends on when it was written, not on when it
    // was read, so a late arrival still counts if it is read before stop().
    void sample(Connection& c, std::uint16_t value, Clock::time_point now, Histogram& latency) {
        c.received.fetch_add(1, std::memory_order_relaxed);
        const auto written = headset_.writtenAt(value);
        if (written < from_.load(std::memory_order_relaxed) ||
            written >= to_.load(std::memory_order_relaxed)) {
            return;
        }
        c.counted.fetch_add(1, std::memory_order_relaxed);
        // Turns the stored ticks back into a duration. The subtraction is valid because both times
        // come from the same steady clock in the same process.
        latency.add(std::chrono::duration<double>(now.time_since_epoch() - Clock::duration(written))
                        .count());
    }

    // Cuts the stream at line ends and picks out the raw records by their leading text, without
    // parsing JSON. The key must come first in the object, with no blanks. A CR LF pair yields an
    // extra empty line, which fails the prefix test.
    void parseRecords(Connection& c, Clock::time_point now, Histogram& latency) {
        static constexpr std::string_view kRaw = "{\"rawEeg\":";
        std::size_t at = 0;
        for (;;) {
            const auto end = c.pending.find_first_of("\r\n", at);
            if (end == std::string::npos) {
                break;
            }
            const std::string_view line(c.pending.data() + at, end - at);
            if (line.starts_with(kRaw)) {
                // strtol stops at the first character that is not a digit, and the line end still
                // in `pending` bounds it. The cast below maps a negative number onto the slot the
                // writer used: -1 becomes 65535, -32768 becomes 32768.
                const long value = std::strtol(line.data() + kRaw.size(), nullptr, 10);
                sample(c, static_cast<std::uint16_t>(value), now, latency);
            }
            at = end + 1;
        }
        // Removes all finished lines in one go; erasing line by line would move the rest of the
        // buffer each time.
        c.pending.erase(0, at);
    }

    // AA AA, length, payload, checksum; a raw row is 0x80 0x02 high low.
    void parsePackets(Connection& c, Clock::time_point now, Histogram& latency) {
        const auto& p = c.pending;
        std::size_t at = 0;
        // Four bytes are the shortest packet: two sync bytes, a length of 0 and the checksum.
        while (p.size() - at >= 4) {
            if (static_cast<std::uint8_t>(p[at]) != 0xAA ||
                static_cast<std::uint8_t>(p[at + 1]) != 0xAA) {
                // Not at a packet's start: move on byte by byte until two sync bytes are found.
                ++at;
                continue;
            }
            const std::size_t length = static_cast<std::uint8_t>(p[at + 2]);
            // A longer length cannot belong to a packet, so these were not its sync bytes. With AA
            // AA AA 04 the length first reads as 0xAA = 170 and is refused; one byte further on
            // the same bytes read as sync and length 4.
            if (length > 169) {
                at += 1;
                continue;
            }
            // The packet is not complete yet. `at` stays on its first byte, so it is parsed anew
            // when more has arrived.
            if (p.size() - at < 3 + length + 1) {
                break;
            }
            const auto* payload = reinterpret_cast<const std::uint8_t*>(p.data() + at + 3);
            std::uint8_t sum = 0;
            for (std::size_t i = 0; i < length; ++i) {
                sum = static_cast<std::uint8_t>(sum + payload[i]);
            }
            // The checksum is the complement of the low byte of the payload's sum. For payload 80
            // 02 01 05 the sum is 0x88 and the checksum 0x77, and the sample is 0x0105 = 261.
            if (static_cast<std::uint8_t>(~sum) == static_cast<std::uint8_t>(p[at + 3 + length])) {
                if (length == 4 && payload[0] == 0x80 && payload[1] == 0x02) {
                    sample(c, static_cast<std::uint16_t>(payload[2] << 8 | payload[3]), now,
                           latency);
                }
                // Two sync bytes, the length and the checksum surround the payload, so a raw
                // packet takes 8 bytes. Valid packets of other kinds are passed over here as well.
                at += 4 + length;
            } else {
                // Moves by one byte, not by the whole length: the sync bytes may have been data,
                // and a real packet may begin among the bytes just checked.
                at += 1;
            }
        }
        // What stays is shorter than one full packet, at most 172 bytes, so the buffer does not
        // grow from call to call.
        c.pending.erase(0, at);
    }

    const Headset& headset_;
    const Speaks speaks_;
    // Held by pointer because atomics cannot be moved when the vector grows and because epoll
    // keeps the addresses.
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::thread> readers_;
    std::atomic<bool> stop_{false};
    // The window's limits in steady clock ticks, set by the main thread while the readers are
    // running.
    std::atomic<Clock::rep> from_{0};
    std::atomic<Clock::rep> to_{0};
    // Guards latency_ only.
    mutable std::mutex mutex_;
    Histogram latency_;
};

// ---- what a process used ----

// Per thread: CPU time on the clock of the scheduler (ns) and context switches.
struct ThreadUse {
    std::string name;
    double cpuSeconds = 0;
    long voluntary = 0;   // the thread waited
    long involuntary = 0; // the scheduler took the processor away
};

// Reads one entry per thread from /proc, keyed by thread id so that two snapshots can be matched.
// When the process is gone the directory cannot be opened and the map is empty.
std::map<int, ThreadUse> threadUse(pid_t pid) {
    std::map<int, ThreadUse> use;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto it = std::filesystem::directory_iterator(tasks, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ThreadUse t;
        t.name = readText(it->path() / "comm");
        if (!t.name.empty() && t.name.back() == '\n') {
            t.name.pop_back();
        }
        // The first number in schedstat is the time spent on a processor in nanoseconds; strtod
        // stops at the blank behind it.
        t.cpuSeconds = std::strtod(readText(it->path() / "schedstat").c_str(), nullptr) / 1e9;
        std::istringstream status(readText(it->path() / "status"));
        for (std::string line; std::getline(status, line);) {
            const long value = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
            // The name must match at the start of the line, because "nonvoluntary_ctxt_switches"
            // contains the shorter name as well.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                t.voluntary = value;
            } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                t.involuntary = value;
            }
        }
        use[std::stoi(it->path().filename().string())] = t;
    }
    return use;
}

// VmRSS is given in kB. The offset 6 skips "VmRSS:" and strtol skips the blanks. The result is 0
// when the process is gone or has no such line.
long rssKiB(pid_t pid) {
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// What one thread used between two moments, per second.
struct ThreadFigures {
    std::string name;
    double cpuPercent = 0;
    double voluntary = 0;
    double involuntary = 0;
};

// What a process used between two moments.
struct Use {
    // In percent of one core and summed over the threads, so a process busy on two cores shows
    // 200.
    double cpuPercent = 0;
    double wakeUpsPerSecond = 0;
    std::vector<ThreadFigures> perThread;
};

// The constructor takes the first snapshot and finish() the second, and the difference is divided
// by the time between them. The clock is read right after the snapshot at both ends, so the time
// spent reading /proc largely cancels out.
class UseMeter {
public:
    explicit UseMeter(pid_t pid) : pid_(pid), start_(threadUse(pid)), at_(Clock::now()) {}
    Use finish() const {
        const auto end = threadUse(pid_);
        const double seconds = std::chrono::duration<double>(Clock::now() - at_).count();
        Use use;
        // Goes through the threads alive at the end. One that started in between is counted from
        // zero; one that ended in between is left out.
        for (const auto& [tid, t] : end) {
            const auto found = start_.find(tid);
            const ThreadUse before = found != start_.end() ? found->second : ThreadUse{};
            // Half a second of CPU time over 10 s gives 100 * 0.5 / 10 = 5 percent.
            ThreadFigures f{t.name, 100 * (t.cpuSeconds - before.cpuSeconds) / seconds,
                            static_cast<double>(t.voluntary - before.voluntary) / seconds,
                            static_cast<double>(t.involuntary - before.involuntary) / seconds};
            use.cpuPercent += f.cpuPercent;
            use.wakeUpsPerSecond += f.voluntary + f.involuntary;
            use.perThread.push_back(f);
        }
        return use;
    }

private:
    pid_t pid_;
    std::map<int, ThreadUse> start_;
    Clock::time_point at_;
};

// ---- the two relays ----

std::uint16_t freePort() {
    // Binding to port 0 lets the kernel choose a free port, and getsockname tells which one. The
    // socket is closed again because ser2net has to bind that port itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// `name` as given when it is a path, else on PATH or where Debian puts ser2net.
std::filesystem::path findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    if (auto found = vantrel::relayworld::findOnPath(name); !found.empty()) {
        return found;
    }
    // These directories are often missing from an ordinary user's PATH.
    for (const char* dir : {"/usr/sbin", "/sbin"}) {
        if (const auto candidate = std::filesystem::path(dir) / name;
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(name + " not found (bench/side-by-side.sh installs it)");
}

// Writes the config, starts ser2net and returns once it accepts connections. With -n it stays in
// the foreground, so the child's process id is the one to measure.
std::unique_ptr<ChildProcess> startSer2net(const Options& options, const RelayWorld& world,
                                           const std::string& device, std::uint16_t port) {
    const auto config = world.root() / "ser2net.yaml";
    // The unnamed stream is destroyed at the end of this statement, so the file is complete on
    // disk before ser2net reads it.
    std::ofstream(config) << "connection: &bench\n"
                          << "  accepter: tcp,127.0.0.1," << port << "\n"
                          << "  connector: serialdev," << device << ",57600n81,local\n"
                          << "  options:\n"
                          << "    max-connections: 1000\n";
    auto child = std::make_unique<ChildProcess>(
        findProgram(options.ser2net),
        std::vector<std::string>{"-n", "-c", config.string(), "-P",
                                 (world.root() / "ser2net.pid").string()},
        world.root());
    const auto deadline = Clock::now() + 10s;
    // Each attempt is a real connection that is dropped at once. A child that has died ends the
    // wait early, and its output goes into the error message.
    while (!vantrel::relayworld::connectLoopback(port)) {
        if (!child->running() || Clock::now() > deadline) {
            throw std::runtime_error("ser2net did not listen:\n" + child->stderrText() +
                                     child->stdoutText());
        }
        std::this_thread::sleep_for(20ms);
    }
    return child;
}

// ---- one run ----

struct Side {
    // A fraction: 1 means every client received every sample due.
    double delivered = 0;
    Use use;
    Use idle;
    Histogram latency;
    long rss = 0;
};

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Sorts a copy by context switches, busiest first. Threads below both 0.5 switches per second and
// 0.05 percent CPU are left out.
void printThreads(const std::string& who, const Use& use) {
    auto threads = use.perThread;
    std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) {
        return a.voluntary + a.involuntary > b.voluntary + b.involuntary;
    });
    std::cout << "    " << who << " (CPU %, voluntary + involuntary switches/s):";
    for (const auto& t : threads) {
        if (t.voluntary + t.involuntary >= 0.5 || t.cpuPercent >= 0.05) {
            std::cout << " " << t.name << " " << fixed(t.cpuPercent, 2) << " "
                      << fixed(t.voluntary, 0) << "+" << fixed(t.involuntary, 0) << ";";
        }
    }
    std::cout << "\n";
}

// One row of the table. The order of the local variables matters because they are destroyed in
// reverse: first the clients, which refer to the headset, then ser2net, then the headset, and last
// the world with the directory ser2net runs in.
void runOnce(const Options& options, int clients) {
    RelayWorld::Options worldOptions;
    worldOptions.binDir = options.bin;
    worldOptions.keep = options.keep;
    RelayWorld world(worldOptions);
    Headset headset(2);
    std::filesystem::create_symlink(headset.slavePath(0),
                                    world.devices() / "tty.LumoPulseMobile-Bench");
    std::vector<std::string> relayArgs;
    if (options.interval >= 0) {
        relayArgs = {"--dispatch-interval", fixed(options.interval, 6)};
    }
    ChildProcess& relay = world.startRelay(relayArgs);
    const auto ser2net = startSer2net(options, world, headset.slavePath(1), freePort());
    const auto ser2netPort = [&] {
        const std::string text = readText(world.root() / "ser2net.yaml");
        const auto at = text.find("127.0.0.1,") + 10;
        return static_cast<std::uint16_t>(std::strtol(text.c_str() + at, nullptr, 10));
    }();

    // The stream has to flow before the wait below, because a client counts as served only after
    // its first sample.
    headset.start();
    ClientSet relayClients(headset, Speaks::Records);
    ClientSet ser2netClients(headset, Speaks::Packets);
    // All clients connect before start(), which divides up the connections that exist at that
    // moment.
    relayClients.connect(world.port(), clients);
    ser2netClients.connect(ser2netPort, clients);
    relayClients.start();
    ser2netClients.start();

    // A burst of arrivals keeps a relay busy for a while; the window opens once every client
    // is served and the warm-up has passed.
    const auto served = Clock::now() + 20s;
    // Gives up after 20 s and measures all the same; clients still without a sample are reported
    // under the row.
    while ((relayClients.waiting() > 0 || ser2netClients.waiting() > 0) && Clock::now() < served) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
    const auto from = Clock::now();
    const auto to = from + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.duration));
    relayClients.openWindow(from, to);
    ser2netClients.openWindow(from, to);
    // The meters start as the window opens and finish as it closes, so CPU and switches cover the
    // same span as the counted samples.
    const UseMeter relayMeter(relay.pid());
    const UseMeter ser2netMeter(ser2net->pid());
    std::this_thread::sleep_until(to);
    Side sides[2];
    sides[0].use = relayMeter.finish();
    sides[1].use = ser2netMeter.finish();
    // Memory is read while all clients are still connected.
    sides[0].rss = rssKiB(relay.pid());
    sides[1].rss = rssKiB(ser2net->pid());
    std::this_thread::sleep_for(1s); // the last samples of the window arrive
    // Joining the readers also merges their histograms, so the counters and latencies below are
    // final.
    relayClients.stop();
    ser2netClients.stop();
    // Has to be read before closeAll(), which drops the counters.
    const auto unserved = std::make_pair(relayClients.waiting(), ser2netClients.waiting());
    // Every client should get each sample written in the window. With 5120 samples and 10 clients
    // 51200 are due, and 50688 counted ones give 0.99.
    const double due = static_cast<double>(headset.writtenBetween(from, to));
    sides[0].delivered = static_cast<double>(relayClients.counted()) / (due * clients);
    sides[1].delivered = static_cast<double>(ser2netClients.counted()) / (due * clients);
    sides[0].latency = relayClients.latency();
    sides[1].latency = ser2netClients.latency();

    // The session ends: every client leaves; the headset streams on.
    relayClients.closeAll();
    ser2netClients.closeAll();
    if (options.idle > 0) {
        // Lets the work of closing the connections pass, so that it does not show up as idle
        // activity.
        std::this_thread::sleep_for(2s);
        const UseMeter relayIdle(relay.pid());
        const UseMeter ser2netIdle(ser2net->pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(options.idle));
        sides[0].idle = relayIdle.finish();
        sides[1].idle = ser2netIdle.finish();
    }
    // Only now, because the idle figures are meant to show the relays with a running headset and
    // no clients.
    headset.stop();

    const auto& r = sides[0];
    const auto& s = sides[1];
    // A ratio above 1 means the relay used more CPU than ser2net. It is set to 0 when ser2net
    // showed no CPU time, to avoid dividing by zero.
    const double ratio = s.use.cpuPercent > 0 ? r.use.cpuPercent / s.use.cpuPercent : 0;
    // The cells must keep the order and number of the header columns main prints.
    std::cout << "| " << clients << " | " << fixed(100 * r.delivered, 2) << " / "
              << fixed(100 * s.delivered, 2) << " | " << fixed(r.use.cpuPercent, 2) << " / "
              << fixed(s.use.cpuPercent, 2) << " | " << fixed(ratio, 2) << " | "
              << fixed(r.use.wakeUpsPerSecond, 0) << " / " << fixed(s.use.wakeUpsPerSecond, 0)
              << " | " << fixed(r.latency.quantileMs(0.5), 2) << " / "
              << fixed(s.latency.quantileMs(0.5), 2) << " | "
              << fixed(r.latency.quantileMs(0.99), 2) << " / "
              << fixed(s.latency.quantileMs(0.99), 2) << " | " << fixed(r.latency.maxMs(), 1)
              << " / " << fixed(s.latency.maxMs(), 1) << " | " << fixed(r.rss / 1024.0, 1) << " / "
              << fixed(s.rss / 1024.0, 1) << " | ";
    if (options.idle > 0) {
        std::cout << fixed(r.idle.wakeUpsPerSecond, 1) << " / " << fixed(s.idle.wakeUpsPerSecond, 1)
                  << " |";
    } else {
        std::cout << "- |";
    }
    // endl flushes, so each row appears as soon as its run is over.
    std::cout << std::endl;
    if (unserved.first > 0 || unserved.second > 0) {
        std::cout << "    clients that received no sample at all: " << unserved.first << " / "
                  << unserved.second << "\n";
    }
    if (options.threads) {
        printThreads("vantrel-relay", r.use);
        printThreads("ser2net", s.use);
        if (options.idle > 0) {
            printThreads("vantrel-relay idle", r.idle);
        }
    }
}

// "1,10,100" gives three numbers and an empty text gives none, which means no run at all.
// std::stoi throws on an item that does not start with a number.
std::vector<int> parseList(const std::string& text) {
    std::vector<int> values;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        values.push_back(std::stoi(item));
    }
    return values;
}

} // namespace

// Ends with 0 after all runs, 1 when a run throws and 2 for wrong arguments.
int main(int argc, char** argv) {
    Options options;
    const std::string usage =
        "Usage: side_by_side [--bin DIR] [--ser2net PATH] [--clients 1,10,100,1000]\n"
        "                    [--duration S] [--warmup S] [--interval S] [--idle S] [--threads] "
        "[--keep]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not read the
        // value as an option of its own.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << usage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--bin") {
            options.bin = value();
        } else if (arg == "--ser2net") {
            options.ser2net = value();
        } else if (arg == "--clients") {
            options.clients = parseList(value());
        } else if (arg == "--duration") {
            options.duration = std::stod(value());
        } else if (arg == "--warmup") {
            options.warmup = std::stod(value());
        } else if (arg == "--interval") {
            options.interval = std::stod(value());
        } else if (arg == "--idle") {
            options.idle = std::stod(value());
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--threads") {
            options.threads = true;
        } else {
            std::cerr << usage;
            return arg == "--help" ? 0 : 2;
        }
    }
    // 1000 clients on each side plus the relays' own descriptors.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // An ordinary process may raise its soft limit up to the hard one. Child processes inherit
    // limits, so this has to come before the relays are started.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    std::cout << "dispatch interval: "
              << (options.interval >= 0 ? fixed(options.interval, 3) + " s" : "default")
              << "; window " << fixed(options.duration, 0) << " s after "
              << fixed(options.warmup, 0) << " s warm-up; figures are vantrel-relay / ser2net\n\n"
              << "| clients | delivered % | CPU % of a core | CPU ratio | wake-ups/s | p50 ms | "
                 "p99 ms | max ms | RSS MiB | idle wake-ups/s after |\n"
              << "|---|---|---|---|---|---|---|---|---|---|" << std::endl;
    try {
        // The first run that throws ends the whole program; the rows printed before it remain.
        for (int clients : options.clients) {
            runOnce(options, clients);
        }
    } catch (const std::exception& e) {
        std::cerr << "side_by_side: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
