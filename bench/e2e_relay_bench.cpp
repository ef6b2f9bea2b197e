// End-to-end measurement of the relay program: a headset played on a pseudo-terminal at the
// real rate with a counting raw sample, the relay as its own process, and raw TCP clients on
// loopback. Reports per-sample latency (the headset's write to a client's read), the
// fraction of samples delivered to every client, and the relay's CPU and peak memory.
//
//   e2e_relay_bench [--benchmark_filter=...]
//
// Each case runs a few seconds of wall time; the counters are the measurement.

#include "relayclient/RelayClient.h"
#include "relayworld/Loopback.h"
#include "relayworld/ProcessSample.h"
#include "relayworld/RelayWorld.h"
#include "streamgen/StreamGenerator.h"
#include "support/StreamingHeadset.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The headset: streams counting raw packets at 512 a second, noting when each sample was
// written.
class Headset {
public:
    explicit Headset(const std::filesystem::path& devices)
        : device_(devices, "LumoPulseMobile-Bench") {
        vantrel::StreamOptions options;
        options.countingRaw = true;
        device_.startStreaming(options, [this](std::uint64_t index) {
            written_[static_cast<std::uint16_t>(index)].store(
                Clock::now().time_since_epoch().count());
        });
    }
    // When the sample with this 16-bit value was last written.
    Clock::time_point writtenAt(std::uint16_t value) const {
        return Clock::time_point(Clock::duration(written_[value].load()));
    }
    // Raw samples written so far.
    std::uint64_t samplesWritten() const { return device_.rawSent(); }

private:
    std::array<std::atomic<Clock::rep>, 65536> written_{};
    vantrel::test::StreamingHeadset device_; // last: its thread stops before the times go
};

// Raw clients read by one epoll thread; every raw line is matched to its write time.
class Clients {
public:
    Clients(std::uint16_t port, int count, const Headset& headset) : headset_(headset) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < count; ++i) {
            auto fd = vantrel::relayworld::connectLoopback(port);
            if (!fd) {
                throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
            }
            if (!vantrel::relayworld::sendAll(fd.get(),
                                              vantrel::relayclient::configurationMessage(true))) {
                throw std::runtime_error("send failed");
            }
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<std::uint32_t>(i);
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd.get(), &event);
            clients_.push_back({std::move(fd), {}, 0, 0});
        }
        reader_ = std::thread([this] { run(); });
    }
    ~Clients() {
        stop_.store(true);
        reader_.join();
        ::close(epoll_);
    }
    // Starts the tally: samples written from now on, `first` being the next one.
    void startWindow(std::uint64_t first) {
        std::lock_guard guard(mutex_);
        windowFirst_ = first;
        windowStart_ = Clock::now();
        windowStop_ = Clock::time_point::max();
        counting_ = true;
        latencies_.clear();
        for (auto& c : clients_) {
            c.inWindow = 0;
        }
    }
    // Ends the window before sample `end`; the tally stops once those have had time to arrive.
    void endWindow(std::uint64_t end, Clock::time_point at) {
        {
            std::lock_guard guard(mutex_);
            windowEnd_ = end;
            windowStop_ = at;
        }
        std::this_thread::sleep_for(500ms);
        std::lock_guard guard(mutex_);
        counting_ = false;
    }
    // Whether every client has received a raw sample.
    bool allStreaming() {
        std::lock_guard guard(mutex_);
        return std::all_of(clients_.begin(), clients_.end(),
                           [](const auto& c) { return c.any > 0; });
    }
    // Smallest and mean fraction of the window's samples a client received.
    std::pair<double, double> delivered() {
        std::lock_guard guard(mutex_);
        const double expected = static_cast<double>(windowEnd_ - windowFirst_);
        double least = 1e9;
        double sum = 0;
        for (const auto& c : clients_) {
            const double fraction = static_cast<double>(c.inWindow) / expected;
            least = std::min(least, fraction);
            sum += fraction;
        }
        return {least, sum / static_cast<double>(clients_.size())};
    }
    // Latencies of the window in microseconds, sorted.
    std::vector<double> latencies() {
        std::lock_guard guard(mutex_);
        std::sort(latencies_.begin(), latencies_.end());
        return latencies_;
    }

private:
    struct Client {
        vantrel::UniqueFd fd;
        std::string pending;
        std::uint64_t any;
        std::uint64_t inWindow;
    };

    void run() {
        std::vector<epoll_event> events(256);
        char buffer[65536];
        while (!stop_.load()) {
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            const auto now = Clock::now();
            for (int i = 0; i < n; ++i) {
                auto& c = clients_[events[static_cast<std::size_t>(i)].data.u32];
                ssize_t got = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
                if (got <= 0) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd.get(), nullptr);
                    continue;
                }
                c.pending.append(buffer, static_cast<std::size_t>(got));
                handleLines(c, now);
            }
        }
    }

    void handleLines(Client& c, Clock::time_point now) {
        static const std::string prefix = "{\"rawEeg\":";
        std::size_t at = 0;
        std::lock_guard guard(mutex_);
        for (;;) {
            auto start = c.pending.find(prefix, at);
            if (start == std::string::npos) {
                break;
            }
            auto end = c.pending.find('}', start);
            if (end == std::string::npos) {
                at = start;
                break;
            }
            const int value = std::atoi(c.pending.c_str() + start + prefix.size());
            const auto key = static_cast<std::uint16_t>(value);
            ++c.any;
            if (counting_) {
                const auto writtenAt = headset_.writtenAt(key);
                const double micros =
                    std::chrono::duration<double, std::micro>(now - writtenAt).count();
                if (writtenAt >= windowStart_ && writtenAt < windowStop_) {
                    ++c.inWindow;
                    latencies_.push_back(micros);
                }
            }
            at = end + 1;
        }
        c.pending.erase(0, at);
    }

    const Headset& headset_;
    int epoll_ = -1;
    std::vector<Client> clients_;
    std::mutex mutex_;
    bool counting_ = false;
    std::uint64_t windowFirst_ = 0;
    std::uint64_t windowEnd_ = 0;
    Clock::time_point windowStart_;
    Clock::time_point windowStop_;
    std::vector<double> latencies_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

// One run: the relay with `interval`, `clients` raw clients, `seconds` measured.
void measure(benchmark::State& state, const std::string& interval, int clients, double seconds) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    for (auto _ : state) {
        vantrel::relayworld::RelayWorld::Options options;
        options.folderPrefix = "e2e-bench-";
        options.gracefulStop = true;
        vantrel::relayworld::RelayWorld world(options);
        Headset headset(world.devices());
        auto& relay = world.startRelay({"--dispatch-interval", interval});
        Clients readers(world.port(), clients, headset);
        for (auto deadline = Clock::now() + 10s;
             !readers.allStreaming() && Clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(500ms);
        const auto before = vantrel::relayworld::sampleProcess(relay.pid());
        readers.startWindow(headset.samplesWritten());
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const std::uint64_t written = headset.samplesWritten();
        const auto after = vantrel::relayworld::sampleProcess(relay.pid());
        const double wall = std::chrono::duration<double>(after.at - before.at).count();
        readers.endWindow(written, after.at);

        const auto lat = readers.latencies();
        const auto [least, mean] = readers.delivered();
        state.counters["p50_ms"] = percentile(lat, 0.50) / 1000;
        state.counters["p99_ms"] = percentile(lat, 0.99) / 1000;
        state.counters["max_ms"] = lat.empty() ? 0 : lat.back() / 1000;
        state.counters["delivered_min"] = least;
        state.counters["delivered_mean"] = mean;
        state.counters["cpu_pct"] = (after.cpuSeconds - before.cpuSeconds) / wall * 100;
        state.counters["peak_rss_MB"] =
            static_cast<double>(vantrel::relayworld::sampleProcess(relay.pid()).peakRssKiB) / 1024;
    }
}

void BM_LatencyDefaultInterval(benchmark::State& state) {
    measure(state, "0.02", 1, 5);
}
void BM_LatencyZeroInterval(benchmark::State& state) {
    measure(state, "0", 1, 5);
}
void BM_RawClients(benchmark::State& state) {
    measure(state, "0.02", static_cast<int>(state.range(0)), 5);
}

// A burst of `state.range(0)` connections beside one streaming client: the relay's CPU time
// for the burst, how long a newcomer right after it waits for its first sample, and the
// resident memory before the burst and after everyone of the burst has left.
void BM_ConnectionBurst(benchmark::State& state) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const auto burst = static_cast<int>(state.range(0));
    auto connectConfigured = [](std::uint16_t port, bool raw) {
        auto fd = vantrel::relayworld::connectLoopback(port);
        if (fd) {
            vantrel::relayworld::sendAll(fd.get(), vantrel::relayclient::configurationMessage(raw));
        }
        return fd;
    };
    for (auto _ : state) {
        vantrel::relayworld::RelayWorld::Options options;
        options.folderPrefix = "e2e-bench-";
        options.gracefulStop = true;
        vantrel::relayworld::RelayWorld world(options);
        Headset headset(world.devices());
        auto& relay = world.startRelay();
        Clients streaming(world.port(), 1, headset);
        for (auto deadline = Clock::now() + 10s;
             !streaming.allStreaming() && Clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(1s);
        const auto before = vantrel::relayworld::sampleProcess(relay.pid());
        std::vector<vantrel::UniqueFd> crowd;
        for (int i = 0; i < burst; ++i) {
            if (auto fd = connectConfigured(world.port(), false)) {
                crowd.push_back(std::move(fd));
            }
        }
        const auto arrived = Clock::now();
        auto newcomer = connectConfigured(world.port(), true);
        std::string got;
        double firstSample = -1;
        while (newcomer && Clock::now() - arrived < 60s) {
            pollfd p{newcomer.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = ::recv(newcomer.get(), buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                got.append(buffer, static_cast<std::size_t>(n));
                if (got.find("\"rawEeg\"") != std::string::npos) {
                    firstSample = std::chrono::duration<double>(Clock::now() - arrived).count();
                    break;
                }
            }
        }
        // Everyone of the burst is in once the relay's CPU use settles.
        std::this_thread::sleep_for(2s);
        const auto during = vantrel::relayworld::sampleProcess(relay.pid());
        crowd.clear();
        newcomer.reset();
        std::this_thread::sleep_for(5s);
        const auto after = vantrel::relayworld::sampleProcess(relay.pid());
        state.counters["burst_cpu_s"] = during.cpuSeconds - before.cpuSeconds;
        state.counters["newcomer_first_sample_s"] = firstSample;
        state.counters["rss_before_MB"] = static_cast<double>(before.rssKiB) / 1024;
        state.counters["rss_after_MB"] = static_cast<double>(after.rssKiB) / 1024;
        state.counters["peak_rss_MB"] = static_cast<double>(after.peakRssKiB) / 1024;
    }
}

BENCHMARK(BM_LatencyDefaultInterval)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LatencyZeroInterval)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RawClients)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ConnectionBurst)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
