// End-to-end measurement of the MQTT bridge: a headset played on a pseudo-terminal at the real
// rate with a counting raw sample, the relay and vantrel-mqtt as their own processes, a
// mosquitto broker on loopback and N subscribers to the raw topic. Reports the bridge's CPU and
// wake-ups (context switches of all its threads), per-sample latency from the headset's write
// to a subscriber's receipt (beside that of a raw client of the relay itself, for reference),
// the fraction of samples every subscriber received, and the broker's CPU.
//
//   mqtt_bridge_bench [--benchmark_filter=...]
//
// Each case runs about ten seconds of wall time; the counters are the measurement.

#include "relayclient/RecordFramer.h"
#include "relayclient/RelayClient.h"
#include "relayworld/ProcessSample.h"
#include "relayworld/RelayWorld.h"
#include "relayworld/Wait.h"
#include "streamgen/StreamGenerator.h"
#include "support/Mosquitto.h"
#include "support/StreamingHeadset.h"

#include "platform/NumberParse.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantrel::relayworld::sampleProcess;

constexpr const char* kTopic = "bench/headset";

// When each counting sample (by its 16-bit value) was written to the headset's line.
class WriteTimes {
public:
    void note(std::uint64_t index) {
        times_[static_cast<std::uint16_t>(index)].store(Clock::now().time_since_epoch().count());
    }
    Clock::time_point of(int value) const {
        return Clock::time_point(Clock::duration(times_[static_cast<std::uint16_t>(value)].load()));
    }

private:
    std::array<std::atomic<Clock::rep>, 65536> times_{};
};

// Latencies and counts of the samples of a measuring window: those the headset writes from
// sample `first` up to sample `end` (its counting values are the indices, wrapped to 16 bits).
class Tally {
public:
    explicit Tally(const WriteTimes& times) : times_(times) {}
    void open(std::uint64_t first) {
        std::lock_guard guard(mutex_);
        first_ = first;
        end_ = UINT64_MAX;
        latencies_.clear();
        counted_ = 0;
    }
    void close(std::uint64_t end) {
        std::lock_guard guard(mutex_);
        end_ = end;
    }
    void sample(int value, Clock::time_point received) {
        std::lock_guard guard(mutex_);
        any_ = true;
        // Windows are far shorter than the 65536 values: a large distance is a sample
        // written before the window that arrives late.
        const auto ahead = static_cast<std::uint16_t>(static_cast<std::uint16_t>(value) -
                                                      static_cast<std::uint16_t>(first_));
        if (first_ != UINT64_MAX && ahead < 32768 && first_ + ahead < end_) {
            ++counted_;
            latencies_.push_back(
                std::chrono::duration<double, std::milli>(received - times_.of(value)).count());
        }
    }
    bool any() const {
        std::lock_guard guard(mutex_);
        return any_;
    }
    std::uint64_t counted() const {
        std::lock_guard guard(mutex_);
        return counted_;
    }
    std::vector<double> latencies() const {
        std::lock_guard guard(mutex_);
        return latencies_;
    }

private:
    const WriteTimes& times_;
    mutable std::mutex mutex_;
    std::uint64_t first_ = UINT64_MAX;
    std::uint64_t end_ = UINT64_MAX;
    std::vector<double> latencies_;
    std::uint64_t counted_ = 0;
    bool any_ = false;
};

// The samples of a raw message, without a JSON library: the subscribers of a run parse
// thousands of messages a second and should not weigh on the processes measured.
template <class Each> void eachSample(const std::string& payload, Each each) {
    const auto open = payload.find("\"rawEeg\":[");
    if (open == std::string::npos) {
        return;
    }
    const char* p = payload.data() + open + 10;
    const char* end = payload.data() + payload.size();
    while (p < end && *p != ']') {
        int value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc()) {
            return;
        }
        each(value);
        p = next;
        if (p < end && *p == ',') {
            ++p;
        }
    }
}

// A raw client of the relay itself, for the relay's own share of the latency.
class DirectClient {
public:
    DirectClient(std::uint16_t port, Tally& tally)
        : tally_(tally), framer_([this](std::string_view piece, bool isObject) {
              if (isObject && piece.rfind("{\"rawEeg\":", 0) == 0) {
                  if (auto v = vantrel::parseNumber<int>(piece.substr(10, piece.size() - 11))) {
                      tally_.sample(*v, now_);
                  }
              }
          }) {
        std::error_code error;
        std::string detail;
        fd_ = vantrel::relayclient::connectToRelay("127.0.0.1", port, 3s, error, detail);
        vantrel::relayclient::writeAll(fd_.get(), vantrel::relayclient::configurationMessage(true),
                                       error);
        reader_ = std::thread([this] { run(); });
    }
    ~DirectClient() {
        stop_.store(true);
        reader_.join();
    }

private:
    void run() {
        char buffer[65536];
        while (!stop_.load()) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            now_ = Clock::now();
            framer_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }

    Tally& tally_;
    Clock::time_point now_;
    vantrel::relayclient::RecordFramer framer_;
    vantrel::UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Context switches of every thread of `pid` so far: each voluntary one is a wake-up.
std::pair<long, long> contextSwitches(pid_t pid) {
    long voluntary = 0;
    long forced = 0;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto it = std::filesystem::directory_iterator(tasks, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream status(it->path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                voluntary += std::stol(line.substr(24));
            } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                forced += std::stol(line.substr(27));
            }
        }
    }
    return {voluntary, forced};
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void measure(benchmark::State& state, int subscribers, int qos, bool brokerNoDelay,
             double seconds) {
    for (auto _ : state) {
        vantrel::relayworld::RelayWorld::Options options;
        options.folderPrefix = "mqtt-bench-";
        options.gracefulStop = true;
        vantrel::relayworld::RelayWorld world(options);
        WriteTimes times;
        vantrel::test::StreamingHeadset headset(world.devices(), "LumoPulseMobile-Bench");
        vantrel::StreamOptions stream;
        stream.countingRaw = true;
        headset.startStreaming(stream, [&](std::uint64_t index) { times.note(index); });
        world.startRelay();
        vantrel::test::MosquittoBroker::Setup brokerSetup;
        brokerSetup.tcpNoDelay = brokerNoDelay;
        vantrel::test::MosquittoBroker broker(world, brokerSetup);

        std::vector<std::unique_ptr<Tally>> tallies;
        std::vector<std::unique_ptr<vantrel::test::MqttSubscriber>> subs;
        for (int i = 0; i < subscribers; ++i) {
            tallies.push_back(std::make_unique<Tally>(times));
            vantrel::test::MqttSubscriber::Setup setup;
            setup.keep = false;
            setup.onMessage = [tally = tallies.back().get()](const vantrel::test::MqttMessage& m,
                                                             Clock::time_point at) {
                eachSample(m.payload, [&](int value) { tally->sample(value, at); });
            };
            subs.push_back(std::make_unique<vantrel::test::MqttSubscriber>(
                broker.port(), std::string(kTopic) + "/raw", setup));
        }
        auto bridge =
            world.launch(world.program("vantrel-mqtt"),
                         {"--relay", "127.0.0.1:" + std::to_string(world.port()), "--broker",
                          broker.url(), "--topic", kTopic, "--qos", std::to_string(qos)});
        Tally direct(times);
        DirectClient relayClient(world.port(), direct);
        vantrel::relayworld::waitUntil(
            [&] {
                return direct.any() && std::all_of(tallies.begin(), tallies.end(),
                                                   [](const auto& t) { return t->any(); });
            },
            15s, 20ms);
        std::this_thread::sleep_for(1s);

        const auto before = sampleProcess(bridge->pid());
        const auto switchesBefore = contextSwitches(bridge->pid());
        const auto brokerBefore = sampleProcess(broker.pid());
        const auto firstSample = headset.rawSent();
        direct.open(firstSample);
        for (auto& t : tallies) {
            t->open(firstSample);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto after = sampleProcess(bridge->pid());
        const auto switchesAfter = contextSwitches(bridge->pid());
        const auto brokerAfter = sampleProcess(broker.pid());
        const auto endSample = headset.rawSent();
        const auto written = endSample - firstSample;
        direct.close(endSample);
        for (auto& t : tallies) {
            t->close(endSample);
        }
        std::this_thread::sleep_for(1s); // the last samples of the window arrive

        const double wall = std::chrono::duration<double>(after.at - before.at).count();
        std::vector<double> latencies;
        double least = 1e9;
        double sum = 0;
        for (const auto& t : tallies) {
            const auto mine = t->latencies();
            latencies.insert(latencies.end(), mine.begin(), mine.end());
            const double fraction =
                static_cast<double>(t->counted()) / static_cast<double>(written);
            least = std::min(least, fraction);
            sum += fraction;
        }
        state.counters["bridge_cpu_pct"] = (after.cpuSeconds - before.cpuSeconds) / wall * 100;
        state.counters["bridge_wakeups_per_s"] =
            static_cast<double>(switchesAfter.first - switchesBefore.first) / wall;
        state.counters["bridge_forced_switches_per_s"] =
            static_cast<double>(switchesAfter.second - switchesBefore.second) / wall;
        state.counters["bridge_rss_MB"] = static_cast<double>(after.rssKiB) / 1024;
        state.counters["broker_cpu_pct"] =
            (brokerAfter.cpuSeconds - brokerBefore.cpuSeconds) / wall * 100;
        state.counters["p50_ms"] = percentile(latencies, 0.50);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        state.counters["max_ms"] = percentile(latencies, 1.0);
        state.counters["relay_p50_ms"] = percentile(direct.latencies(), 0.50);
        state.counters["relay_p99_ms"] = percentile(direct.latencies(), 0.99);
        state.counters["delivered_min"] = least;
        state.counters["delivered_mean"] = sum / static_cast<double>(tallies.size());
        subs.clear();
        bridge->stop(5s);
    }
}

void BM_Bridge(benchmark::State& state) {
    measure(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
            state.range(2) != 0, 10);
}

// The broker as Debian ships it, and with set_tcp_nodelay (no Nagle towards subscribers).
BENCHMARK(BM_Bridge)
    ->ArgNames({"subscribers", "qos", "broker_nodelay"})
    ->Args({1, 0, 0})
    ->Args({100, 0, 0})
    ->Args({100, 0, 1})
    ->Args({1, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
