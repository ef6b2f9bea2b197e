// Cost of an open serial port: CPU share and wake-ups per second of the process (the core
// loop that waits for the port and takes its results, and the clock's timer thread) while the
// device is idle and while it streams at the headset's rate, reading every arrival at once or
// holding the bytes of one 20 ms dispatch interval as the headset link asks. Runs on a
// pseudo-terminal, which has no modem lines; the ...WithModemLines cases stand in for a USB
// adapter or rfcomm port, whose lines the port checks each time the loop handles it (one
// ioctl each): their difference to the case without is what the pin check costs.

#include "platform/RunLoop.h"
#include "serial/SerialPort.h"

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

struct CountingDelegate final : vantrel::SerialPortDelegate {
    void serialPortDidRead(vantrel::SerialPort&, const vantrel::ReadResult& result) override {
        if (result.kind == vantrel::ReadResult::Kind::Data) {
            bytes += result.data.size();
        }
    }
    void serialPortDidEncounterError(vantrel::SerialPort&,
                                     const vantrel::SerialPortError&) override {}
    void serialPortWasOpened(vantrel::SerialPort&) override {}
    void serialPortWasClosed(vantrel::SerialPort&) override {}
    std::atomic<std::size_t> bytes{0};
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

// What a case runs.
struct Setup {
    std::size_t chunk = 0;                                            ///< bytes per write, 0: idle
    std::chrono::microseconds period{0};                              ///< between writes
    vantrel::Clock::Duration hold = vantrel::Clock::Duration::zero(); ///< the reader's hold
    bool modemLines = false; ///< the device reports modem lines
};

void measurePort(benchmark::State& state, const Setup& setup) {
    char dirTemplate[] = "/tmp/vantrel-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(dirTemplate);
    int master = -1;
    int slave = -1;
    char slavePath[256] = {};
    ::openpty(&master, &slave, slavePath, nullptr, nullptr);
    std::filesystem::create_symlink(slavePath, dir / "tty.LumoBench");
    auto port = vantrel::SerialPort::serialPortWithPath((dir / "tty.LumoBench").string(), dir);
    CountingDelegate delegate;
    port->setDelegate(&delegate);
    port->setReadCoalescing(setup.hold);
    std::atomic<long> checks{0};
    if (setup.modemLines) {
        // The pty's own ioctl fails; a real adapter's succeeds at about the same cost.
        port->setModemLinesReader([&checks](int fd, int& lines) {
            ::ioctl(fd, TIOCMGET, &lines);
            lines = TIOCM_CTS | TIOCM_DSR;
            ++checks;
            return 0;
        });
    }
    port->open();
    vantrel::RunLoop::main().runFor(200ms);
    const pid_t writer = setup.chunk > 0 ? startWriter(master, setup.chunk, setup.period) : -1;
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
        state.counters["bytes_per_s"] = static_cast<double>(delegate.bytes.exchange(0)) / seconds;
        state.counters["pin_checks_per_s"] = static_cast<double>(checks.exchange(0)) / seconds;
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
    measurePort(state, {});
}
BENCHMARK(IdleOpenPort)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void IdleOpenPortWithModemLines(benchmark::State& state) {
    measurePort(state, {.modemLines = true});
}
BENCHMARK(IdleOpenPortWithModemLines)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// 9 bytes every 2 ms: 4.5 kB/s, the headset's rate.
constexpr Setup kStream{.chunk = 9, .period = 2000us};

void StreamingPort(benchmark::State& state) {
    measurePort(state, kStream);
}
BENCHMARK(StreamingPort)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

Setup held(bool modemLines) {
    Setup setup = kStream;
    setup.hold = 20ms;
    setup.modemLines = modemLines;
    return setup;
}

void StreamingPortHeld(benchmark::State& state) {
    measurePort(state, held(false));
}
BENCHMARK(StreamingPortHeld)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void StreamingPortHeldWithModemLines(benchmark::State& state) {
    measurePort(state, held(true));
}
BENCHMARK(StreamingPortHeldWithModemLines)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
