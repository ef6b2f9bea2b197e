// Cost of an open serial port: CPU share and wake-ups per second of the port's threads while
// the device is idle and while it streams at the headset's rate. Runs on a pseudo-terminal,
// which has no modem lines, so the pin poll stops at once there; a real adapter adds its
// 10 ms poll (see the PinPollTimer benchmark for that share).

#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"
#include "platform/Timer.h"
#include "serial/PelloSerialPort.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kMeasure = 3s;

struct Usage {
    double cpuSeconds;
    long wakeUps;
};

Usage usageNow() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return {cpu, u.ru_nvcsw + u.ru_nivcsw};
}

struct CountingDelegate final : vantrel::PelloSerialPortDelegate {
    void serialPortDidReceiveData(vantrel::PelloSerialPort&,
                                  const std::vector<std::uint8_t>& data) override {
        bytes += data.size();
    }
    bool takesDataNotices() const override { return true; }
    void serialPortDidEncounterError(vantrel::PelloSerialPort&,
                                     const vantrel::SerialPortError&) override {}
    void serialPortWasOpened(vantrel::PelloSerialPort&) override {}
    void serialPortWasClosed(vantrel::PelloSerialPort&) override {}
    void serialPortConnectionInterrupt() override {}
    std::size_t bytes = 0;
};

// Writes `chunk` bytes every `period` to `fd` in a child process, so its cost is not ours.
pid_t startWriter(int fd, std::size_t chunk, std::chrono::microseconds period) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    char buffer[64] = {};
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        next.tv_nsec += static_cast<long>(period.count()) * 1000;
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (::write(fd, buffer, chunk) < 0) {
            ::_exit(0);
        }
    }
}

void measurePort(benchmark::State& state, std::size_t chunk, std::chrono::microseconds period) {
    char dirTemplate[] = "/tmp/vantrel-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(dirTemplate);
    int master = -1;
    int slave = -1;
    char slavePath[256] = {};
    ::openpty(&master, &slave, slavePath, nullptr, nullptr);
    std::filesystem::create_symlink(slavePath, dir / "tty.LumoBench");
    auto port = vantrel::PelloSerialPort::serialPortWithPath((dir / "tty.LumoBench").string(), dir);
    CountingDelegate delegate;
    port->setDelegate(&delegate);
    port->open();
    vantrel::RunLoop::main().runFor(200ms);
    const pid_t writer = chunk > 0 ? startWriter(master, chunk, period) : -1;
    for (auto _ : state) {
        const Usage before = usageNow();
        const auto start = std::chrono::steady_clock::now();
        vantrel::RunLoop::main().runFor(
            std::chrono::duration_cast<std::chrono::milliseconds>(kMeasure));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Usage after = usageNow();
        state.SetIterationTime(seconds);
        state.counters["cpu_percent_of_core"] =
            100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds;
        state.counters["wakeups_per_s"] =
            static_cast<double>(after.wakeUps - before.wakeUps) / seconds;
        state.counters["bytes_per_s"] = static_cast<double>(delegate.bytes) / seconds;
        delegate.bytes = 0;
    }
    if (writer > 0) {
        ::kill(writer, SIGTERM);
        ::waitpid(writer, nullptr, 0);
    }
    port->close();
    port->setDelegate(nullptr);
    vantrel::RunLoop::main().drain();
    ::close(master);
    ::close(slave);
    std::filesystem::remove_all(dir);
}

void IdleOpenPort(benchmark::State& state) {
    measurePort(state, 0, 0us);
}
BENCHMARK(IdleOpenPort)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// 9 bytes every 2 ms: 4.5 kB/s, the headset's rate.
void StreamingPort(benchmark::State& state) {
    measurePort(state, 9, 2000us);
}
BENCHMARK(StreamingPort)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The pin poll of a device with modem lines: a 10 ms timer on the global queue doing one
// ioctl (here on the pseudo-terminal, which fails as fast as a real one succeeds).
void PinPollTimer(benchmark::State& state) {
    int master = -1;
    int slave = -1;
    ::openpty(&master, &slave, nullptr, nullptr, nullptr);
    std::atomic<long> firings{0};
    vantrel::Timer timer(vantrel::globalQueue(), vantrel::Timer::distantPast(), 10ms, [&] {
        int lines = 0;
        ::ioctl(slave, TIOCMGET, &lines);
        ++firings;
    });
    for (auto _ : state) {
        const Usage before = usageNow();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kMeasure);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Usage after = usageNow();
        state.SetIterationTime(seconds);
        state.counters["cpu_percent_of_core"] =
            100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds;
        state.counters["wakeups_per_s"] =
            static_cast<double>(after.wakeUps - before.wakeUps) / seconds;
        state.counters["firings_per_s"] = static_cast<double>(firings.exchange(0)) / seconds;
    }
    timer.cancel();
    ::close(master);
    ::close(slave);
}
BENCHMARK(PinPollTimer)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
