// The headset link while a headset streams at its real rate (512 raw packets a second, one
// write per packet) through a pseudo-terminal: CPU of the link's side (reader, the port's
// notices, decoding and delivery on the core loop) as a share of one core, its wake-ups per second,
// and the time from a packet's write to the pty master to its raw record reaching dataReceived
// (p50, p99), at the default dispatch interval and at 0.
//
// The writing thread stands in for the headset; its own CPU time and context switches are
// taken out of the figures. With LINK_BENCH_THREADS set, each thread's share of a core (from
// its start) is printed too, to see where the time goes.

#include "link/HeadsetLink.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "serial/SerialPort.h"
#include "serial/SerialPortManager.h"
#include "streamgen/StreamGenerator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 5.0; // of streaming per run
// 5 * 512 = 2560 samples are expected, and 1024 more entries are slack, 3584 in all. The writer
// and the delegate both check their index against this size. The numbers also stay below 32768, so
// a signed 16-bit sample can carry them without wrapping.
constexpr std::size_t kSamples = static_cast<std::size_t>(kSeconds * 512) + 1024;

// The writing thread and the delegate both stamp with this steady clock, so their times can be
// subtracted and a change of the system time does not matter.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Voluntary plus involuntary context switches of every thread of the process, those that
// ended meanwhile included (summing /proc/self/task would lose theirs and could go negative).
long contextSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// `who` selects the whole process or just the calling thread. The process figure still includes
// threads that have ended, so the writer's share has to be subtracted even after its join.
double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long threadSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Notes when each raw sample (a counting stream: sample n is n) reached dataReceived.
class LatencyDelegate final : public vantrel::HeadsetLinkDelegate {
public:
    explicit LatencyDelegate(std::vector<std::atomic<std::int64_t>>& arrived) : arrived_(arrived) {}
    void dataReceived(const vantrel::ReadingBatch& data) override {
        const std::int64_t now = nowNs();
        for (const std::int16_t n : data.rawEeg) {
            if (n >= 0 && static_cast<std::size_t>(n) < arrived_.size()) {
                arrived_[static_cast<std::size_t>(n)].store(now);
            }
        }
    }
    void headsetPortRemoved() override {}
    void headsetPortOpened(const std::string&) override { connected = true; }
    void linkFailed(const vantrel::LinkError&) override {}
    void headsetPortClosed() override {}

    std::atomic<bool> connected{false}; ///< the port opened

private:
    std::vector<std::atomic<std::int64_t>>& arrived_; ///< arrival time per sample
};

void BM_LinkStreaming(benchmark::State& state) {
    vantrel::setLogSink([](std::string_view) {});
    const double interval = static_cast<double>(state.range(0)) / 1000.0;
    std::string dirTemplate =
        (std::filesystem::temp_directory_path() / "vantrel-link-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(dirTemplate.data());
    std::filesystem::create_directory(dir / "dev");

    int master = -1;
    int slave = -1;
    termios raw{};
    ::cfmakeraw(&raw);
    char slaveName[128] = {};
    if (::openpty(&master, &slave, slaveName, &raw, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    std::filesystem::create_symlink(slaveName, dir / "dev" / "tty.LumoPulse-Bench");

    for (auto _ : state) {
        vantrel::UserDefaults defaults(dir / "defaults.plist");
        vantrel::SerialPortManager manager({dir / "dev", nullptr});
        std::vector<std::atomic<std::int64_t>> written(kSamples);
        std::vector<std::atomic<std::int64_t>> arrived(kSamples);
        auto delegate = std::make_shared<LatencyDelegate>(arrived);
        {
            vantrel::HeadsetLink link(defaults, manager);
            link.setDispatchInterval(interval);
            link.setDelegate(delegate);
            auto& loop = vantrel::RunLoop::main();
            loop.runUntil([&] { return !manager.availablePorts().empty(); }, 2000ms);
            link.startAvailablePorts();
            loop.runUntil([&] { return delegate->connected.load(); }, 2000ms);
            loop.runFor(200ms); // let start-up settle before measuring

            std::atomic<bool> done{false};
            double writerCpu = 0;
            long writerSwitches = 0;
            const double cpuBefore = cpuSeconds(RUSAGE_SELF);
            const long switchesBefore = contextSwitches();
            const auto start = Clock::now();
            std::thread writer([&] {
                const double cpu0 = cpuSeconds(RUSAGE_THREAD);
                const long sw0 = threadSwitches();
                vantrel::StreamOptions options;
                options.countingRaw = true;
                vantrel::StreamGenerator generator(options);
                std::vector<std::uint8_t> packet;
                while (generator.elapsedSeconds() < kSeconds) {
                    const std::uint64_t n = generator.stats().rawPackets;
                    packet.clear();
                    generator.appendNext(packet);
                    if (generator.stats().rawPackets > n && n < kSamples) {
                        written[n].store(nowNs());
                    }
                    if (::write(master, packet.data(), packet.size()) < 0) {
                        break;
                    }
                    std::this_thread::sleep_until(
                        start +
                        std::chrono::microseconds(generator.stats().rawPackets * 1'000'000 / 512));
                }
                writerCpu = cpuSeconds(RUSAGE_THREAD) - cpu0;
                writerSwitches = threadSwitches() - sw0;
                done = true;
            });
            loop.runUntil([&] { return done.load(); }, std::chrono::seconds(30));
            loop.runFor(100ms); // the last batch
            writer.join();
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const double linkCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore - writerCpu;
            const long linkSwitches = contextSwitches() - switchesBefore - writerSwitches;
            if (std::getenv("LINK_BENCH_THREADS")) {
                for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                    std::ifstream comm(task.path() / "comm");
                    std::ifstream schedstat(task.path() / "schedstat");
                    std::string name;
                    std::getline(comm, name);
                    double runNs = 0;
                    long waits = 0;
                    schedstat >> runNs >> runNs >> waits; // run time, wait time, slices
                    std::ifstream again(task.path() / "schedstat");
                    again >> runNs;
                    std::fprintf(stderr, "thread %s: %.2f%% of a core, %ld slices\n", name.c_str(),
                                 100.0 * runNs / 1e9 / wall, waits);
                }
            }
            link.disconnect();
            loop.drain();

            std::vector<double> latencies;
            std::size_t lost = 0;
            for (std::size_t i = 0; i < kSamples; ++i) {
                const std::int64_t w = written[i].load();
                if (w == 0) {
                    continue;
                }
                const std::int64_t a = arrived[i].load();
                if (a == 0) {
                    ++lost;
                    continue;
                }
                latencies.push_back(static_cast<double>(a - w) / 1e3);
            }
            std::sort(latencies.begin(), latencies.end());
            auto percentile = [&](double p) {
                return latencies.empty()
                           ? 0.0
                           : latencies[std::min(latencies.size() - 1,
                                                static_cast<std::size_t>(p * latencies.size()))];
            };
            state.counters["cpu_pct_of_core"] = 100.0 * linkCpu / wall;
            state.counters["wakeups_per_s"] = static_cast<double>(linkSwitches) / wall;
            state.counters["latency_p50_us"] = percentile(0.50);
            state.counters["latency_p99_us"] = percentile(0.99);
            state.counters["latency_max_us"] = latencies.empty() ? 0.0 : latencies.back();
            state.counters["samples"] = static_cast<double>(latencies.size());
            state.counters["lost"] = static_cast<double>(lost);
        }
        vantrel::RunLoop::main().runFor(20ms);
    }
    ::close(master);
    ::close(slave);
    std::filesystem::remove_all(dir);
    vantrel::setLogSink({});
}

// Argument: the dispatch interval in milliseconds.
BENCHMARK(BM_LinkStreaming)
    ->Arg(20)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
