// vantrel-sim: a virtual headset on a pseudo-terminal.
#include "SimOptions.h"
#include "StreamSource.h"
#include "VirtualPort.h"

#include "platform/ExitStatus.h"
#include "platform/Log.h"
#include "platform/OptionParser.h"
#include "platform/StandardDescriptors.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vantrel::sim {
namespace {

using namespace std::chrono_literals;

// Streams a headset's bytes into a pseudo-terminal and plays silence and unplug faults over them.
// main turns the command line into options for a Simulator, whose run() makes one byte source,
// plugs the port and enters the loop. Each turn applies the faults, takes the bytes now due,
// writes or loses them, and sleeps until the next byte, fault change or end. Signals are read from
// a descriptor within that same loop, so the fault flags need no lock. Schedules and signal
// toggles meet in applyFaults(), which also retries a failed plug-in.
constexpr auto kReplugRetry = 1s;

// When a scheduled fault is on, and when that next changes.
class FaultSchedule {
public:
    FaultSchedule(const FaultPlan& plan, bool repeat) : plan_(plan), repeat_(repeat) {}

    // The start of a fault belongs to it and the end does not. With `after` 10 and `length` 2, a
    // single fault covers 10 up to but not including 12; a repeating one is on again from 22 to
    // 24, since 22 modulo 12 is 10.
    bool active(double t) const {
        if (!plan_.enabled || t < plan_.after) {
            return false;
        }
        if (!repeat_) {
            return t < plan_.after + plan_.length;
        }
        return std::fmod(t, plan_.after + plan_.length) >= plan_.after;
    }

    // Seconds from the start of the next change after `t`; infinity when none.
    double nextChange(double t) const {
        // Infinity stands for no further change, and nextFaultChange() turns it into a time point
        // that never comes.
        if (!plan_.enabled) {
            return INFINITY;
        }
        if (!repeat_) {
            if (t < plan_.after) {
                return plan_.after;
            }
            return t < plan_.after + plan_.length ? plan_.after + plan_.length : INFINITY;
        }
        double period = plan_.after + plan_.length;
        double phase = std::fmod(t, period);
        // `t - phase` is the start of the current period. With `after` 10 and `length` 2, t = 15
        // has phase 3 and gives 12 + 10 = 22, the next start; t = 23 has phase 11 and gives 12 +
        // 12 = 24, the end of the fault.
        return t - phase + (phase < plan_.after ? plan_.after : period);
    }

private:
    FaultPlan plan_; // when and how long
    bool repeat_;    // comes back after each end
};

// SIGINT/SIGTERM end the run, SIGUSR1/SIGUSR2 toggle faults; all read from one descriptor.
class Signals {
public:
    // The signals are blocked first, because a signalfd only delivers blocked ones; unblocked,
    // SIGUSR1 would end the process by its default action.
    Signals() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
            sigaddset(&set, s);
        }
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        // Non-blocking, so that next() can read until nothing is pending. A failure leaves a
        // negative descriptor, which run() reports.
        fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
        std::signal(SIGPIPE, SIG_IGN);
    }
    int fd() const { return fd_.get(); }
    // The next pending signal, 0 when none.
    int next() {
        signalfd_siginfo info{};
        if (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
        return 0;
    }

private:
    vantrel::UniqueFd fd_; // the signalfd
};

// Streams the headset's bytes to the virtual device and plays the faults.
class Simulator {
public:
    // The other members read `options_`, not the parameter, which has been moved from by then.
    // This works because `options_` is declared before them.
    explicit Simulator(SimOptions options)
        : options_(std::move(options)),
          port_(std::filesystem::path(options_.deviceDir) / ("tty." + options_.name)),
          silence_(options_.silence, options_.repeat), unplug_(options_.unplug, options_.repeat) {}

    int run() {
        if (signals_.fd() < 0) {
            std::cerr << "vantrel-sim: cannot watch signals: " << std::strerror(errno) << "\n";
            return 1;
        }
        // Taken once: the byte source and the fault schedules count from the same moment, so a
        // fault keeps its place in the stream.
        start_ = Clock::now();
        if (options_.replayFile) {
            std::string error;
            auto bytes = readFile(*options_.replayFile, error);
            if (bytes.empty()) {
                std::cerr << "vantrel-sim: " << error << "\n";
                return 1;
            }
            replay_ = std::make_unique<ReplaySource>(std::move(bytes), options_.loop, start_);
            source_ = replay_.get();
        } else {
            generated_ = std::make_unique<GeneratedSource>(options_.stream, start_);
            source_ = generated_.get();
        }
        std::string what;
        // A failure here ends the run, while a failed plug-in later on is tried again by
        // applyFaults().
        if (auto error = port_.plug(what)) {
            std::cerr << "vantrel-sim: " << what << ": " << error.message()
                      << (options_.deviceDir == "/dev" ? " (use --device-dir DIR or sudo)" : "")
                      << "\n";
            return 1;
        }
        log("vantrel-sim: ready: " + port_.linkPath().string() + " -> " + port_.slavePath());
        int status = loop();
        port_.unplug();
        log("vantrel-sim: stopped; " + port_.linkPath().string() + " removed");
        return status;
    }

private:
    // Without a duration the end is the largest time point, so it neither stops the loop nor
    // shortens a sleep.
    int loop() {
        auto endAt = options_.duration
                         ? start_ + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(*options_.duration))
                         : Clock::time_point::max();
        std::vector<std::uint8_t> bytes;
        bytes.reserve(4096);
        for (;;) {
            auto now = Clock::now();
            if (now >= endAt) {
                return 0;
            }
            // Comes before the bytes are taken, so that bytes due now meet the fault state of now.
            applyFaults(now);
            bytes.clear();
            source_->take(now, bytes);
            if (!bytes.empty()) {
                // While silent or unplugged the headset's clock runs on; its bytes are lost.
                if (!silent_ && port_.plugged()) {
                    port_.write(bytes);
                }
            }
            if (replay_ && replay_->finished() && !replayDoneSaid_) {
                replayDoneSaid_ = true;
                log("vantrel-sim: replay finished; the device stays until stopped");
            }
            auto wake = std::min({source_->nextDue(), nextFaultChange(now), endAt});
            // After a failed plug-in the next byte or fault may be far off; this bounds the sleep
            // so that applyFaults() gets its next try in time.
            if (wantPlugged() && !port_.plugged()) {
                wake = std::min(wake, now + kReplugRetry);
            }
            if (!waitUntil(wake)) {
                return 0;
            }
        }
    }

    // Sleeps until `wake` or a signal; false when asked to end.
    bool waitUntil(Clock::time_point wake) {
        // With no time left the sleep is skipped, but pending signals are still read, so a busy
        // stream cannot keep SIGTERM waiting.
        auto left = wake - Clock::now();
        if (left > 0ns) {
            // At most one second is slept even for a `wake` that never comes; the loop then just
            // works out a new one. A rest of 0.25 s becomes 0 s and 250000000 ns.
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::min<Clock::duration>(left, 1s));
            timespec timeout{static_cast<time_t>(ns.count() / 1000000000),
                             static_cast<long>(ns.count() % 1000000000)};
            // A signal that came before the call is still pending on the descriptor, so the wait
            // returns at once and nothing is missed.
            pollfd p{signals_.fd(), POLLIN, 0};
            ::ppoll(&p, 1, &timeout, nullptr);
        }
        // Faults are applied after each signal, so one toggle has taken effect before the next is
        // read. Equal signals do not queue: two SIGUSR1 sent before the first is read count as
        // one.
        for (int s = signals_.next(); s != 0; s = signals_.next()) {
            if (s == SIGINT || s == SIGTERM) {
                return false;
            }
            if (s == SIGUSR1) {
                manualSilent_ = !manualSilent_;
            } else if (s == SIGUSR2) {
                manualUnplugged_ = !manualUnplugged_;
            }
            applyFaults(Clock::now());
        }
        return true;
    }

    double secondsSinceStart(Clock::time_point now) const {
        return std::chrono::duration<double>(now - start_).count();
    }

    Clock::time_point nextFaultChange(Clock::time_point now) const {
        double t = secondsSinceStart(now);
        double next = std::min(silence_.nextChange(t), unplug_.nextChange(t));
        // Must come before the conversion below, as infinity has no value in the clock's integer
        // ticks.
        if (!std::isfinite(next)) {
            return Clock::time_point::max();
        }
        return start_ +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(next));
    }

    bool wantPlugged() const { return !unplugged_; }

    void applyFaults(Clock::time_point now) {
        double t = secondsSinceStart(now);
        // Unequal means exactly one of the two is on, so a signal inverts the schedule: SIGUSR1
        // during a scheduled silence brings the stream back, and the end of that silence then
        // stops it.
        bool silent = manualSilent_ != silence_.active(t);
        bool unplugged = manualUnplugged_ != unplug_.active(t);
        if (silent != silent_) {
            silent_ = silent;
            log(silent_ ? "vantrel-sim: silent" : "vantrel-sim: streaming again");
        }
        if (unplugged != unplugged_) {
            unplugged_ = unplugged;
            if (unplugged_) {
                std::string link = port_.linkPath().string();
                port_.unplug();
                log("vantrel-sim: unplugged: " + link + " removed");
            }
        }
        // Serves both the return from a fault and the retry after a failure. `nextPlugTry_` starts
        // at the clock's epoch, so a first try is not held back.
        if (!unplugged_ && !port_.plugged() && now >= nextPlugTry_) {
            std::string what;
            if (auto error = port_.plug(what)) {
                log("vantrel-sim: " + what + ": " + error.message() + "; trying again");
                nextPlugTry_ = now + kReplugRetry;
            } else {
                log("vantrel-sim: plugged in: " + port_.linkPath().string() + " -> " +
                    port_.slavePath());
            }
        }
    }

    SimOptions options_;                         // what the command line asked
    VirtualPort port_;                           // the device readers open
    FaultSchedule silence_;                      // scheduled silence
    FaultSchedule unplug_;                       // scheduled unplugging
    Signals signals_;                            // stop and fault switches
    std::unique_ptr<GeneratedSource> generated_; // the generated stream, unless replaying
    std::unique_ptr<ReplaySource> replay_;       // the replayed capture, if any
    // Does not own: it points into `generated_` or `replay_`, whichever run() filled.
    StreamSource* source_ = nullptr;             // whichever of the two streams
    Clock::time_point start_{};                  // when the run began
    Clock::time_point nextPlugTry_{};            // a failed plug-in is tried again then
    bool silent_ = false;                        // bytes are held back
    bool unplugged_ = false;                     // the device is gone
    bool manualSilent_ = false;                  // toggled by SIGUSR1, on top of the schedule
    bool manualUnplugged_ = false;               // toggled by SIGUSR2, on top of the schedule
    bool replayDoneSaid_ = false;
};

} // namespace
} // namespace vantrel::sim

int main(int argc, char** argv) {
    // Comes before the signalfd and the pseudo-terminal are opened: a new descriptor takes the
    // lowest free number and could otherwise become 0, 1 or 2.
    vantrel::openClosedStandardDescriptors();
    using namespace vantrel::sim;
    std::vector<std::string> args(argv + 1, argv + argc);
    ParsedSimOptions parsed = parseSimOptions(args);
    if (!parsed.options) {
        std::cerr << vantrel::usageErrorText("vantrel-sim", parsed.error);
        return vantrel::kExitUsage;
    }
    if (parsed.options->version) {
        std::cout << vantrel::versionText("vantrel-sim");
        return vantrel::kExitSuccess;
    }
    if (parsed.options->help) {
        std::cout << simUsage();
        return 0;
    }
    Simulator simulator(*parsed.options);
    return simulator.run();
}
