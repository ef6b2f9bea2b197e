// vantrel-soak: runs the virtual headset, the relay and many clients together and reports how
// the relay holds up: delivered fraction, latency, CPU, memory and descriptors, under faults.

#include "ClientPool.h"

#include "relayclient/RelayClient.h"
#include "relayworld/ChildProcess.h"
#include "relayworld/Loopback.h"
#include "relayworld/ProcessSample.h"
#include "relayworld/RelayWorld.h"
#include "relayworld/Wait.h"

#include "platform/ExitStatus.h"
#include "platform/Log.h"
#include "platform/NumberFormat.h"
#include "platform/NumberParse.h"
#include "platform/OptionParser.h"
#include "platform/StandardDescriptors.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vantrel::soak {
namespace {

using namespace std::chrono_literals;
using namespace vantrel::relayworld;
using Clock = std::chrono::steady_clock;

// Runs a relay and a virtual headset in a world of their own, puts load or faults on them and
// judges the outcome. main picks one scenario function by name; each starts the relay, then the
// headset if wanted, and compares figures from before and after. A ClientPool can only be made
// after both, as it needs the relay's port and the time the headset's stream began. Faults are
// signals to the headset, which toggles on each, so a fault takes the same signal twice. Counters
// only grow, so the figures of a stretch are differences between two copies of the tallies.
const char* kUsage =
    "Usage: vantrel-soak [SCENARIO] [options]\n"
    "Runs vantrel-sim (counting samples), vantrel-relay and clients on loopback in a temporary\n"
    "folder and reports what the clients received and what the relay used.\n"
    "\n"
    "Scenarios:\n"
    "  soak       (default) --clients N (50) of which --raw-clients N (10) take raw output,\n"
    "             for --duration S (120); every --fault-every S (20) the headset is unplugged\n"
    "             or switched off (in turn) for --fault-length S (2)\n"
    "  unplug     --count N (100) unplug and replug cycles while two clients wait\n"
    "  silence    --count N (100) silent and back cycles while two clients wait\n"
    "  cycles     --rounds R (10) rounds of --count N (1000) connect-configure-disconnect\n"
    "             (--no-headset: without the virtual headset)\n"
    "  stalled    --count N (100) clients that never read beside 10 readers, --duration S (30),\n"
    "             with the relay's --max-queued-output --output-bound B (65536)\n"
    "  hostile    random bytes, invalid UTF-8, a 10 MB line, a half-closed connection and\n"
    "             --count N (1000) simultaneous connects beside two readers\n"
    "\n"
    "  --bin DIR  where vantrel-relay and vantrel-sim are (default: beside this program)\n"
    "  --keep     leave the temporary folder with the programs' logs\n"
    "  --wrap 'PROGRAM WORDS'  run the relay under PROGRAM (heaptrack, valgrind ...)\n"
    "  --version   print the version and exit\n"
    "  -h, --help  show this text\n"
    "\n"
    "Prints one 'name: value' line per figure and ends with 'result: pass' or 'result: fail';\n"
    "while it runs, standard error shows a progress line.\n"
    "\n"
    "Exit status: 0 the result is pass; 1 it is fail, or the run could not be made;\n"
    "2 a bad option or value.\n";

// A value of -1 means not given; the scenario then puts in its own default, as these differ (a
// duration of 120 s for soak, 30 s for stalled).
struct Options {
    std::string scenario = "soak";
    // Left empty, it is filled by main with the folder of this program.
    std::filesystem::path bin;
    double duration = -1;
    int clients = 50;
    int rawClients = 10;
    // With 0 the soak runs without faults.
    double faultEvery = 20;
    double faultLength = 2;
    int count = -1;
    int rounds = 10;
    long outputBound = 65536;
    bool keep = false;
    bool noHeadset = false;
    std::string wrap;
};

// A progress line on standard error while a long scenario runs: rewritten in place once a
// second on a terminal, a fresh line every ten seconds elsewhere (a log, CI). The figures
// themselves go to standard output, unmixed.
class Progress {
public:
    explicit Progress(std::string scenario)
        : scenario_(std::move(scenario)), terminal_(::isatty(STDERR_FILENO) == 1) {}
    // Also runs when a scenario returns early, so no half line is left before the shell's prompt.
    ~Progress() {
        if (terminal_ && shown_) {
            std::cerr << "\r\x1b[K" << std::flush;
        }
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// Shows `done` of `total` seconds and `detail`, if it is time to.
    void update(double done, double total, const std::string& detail) {
        const auto now = std::chrono::steady_clock::now();
        // The first call passes whatever the time, since `last_` holds nothing meaningful until a
        // line was shown.
        if (shown_ && now - last_ < (terminal_ ? 1s : 10s)) {
            return;
        }
        shown_ = true;
        last_ = now;
        const std::string text = "vantrel-soak: " + scenario_ + " " +
                                 formatInt(static_cast<long long>(done)) + "/" +
                                 formatInt(static_cast<long long>(total)) + " s, " + detail;
        if (terminal_) {
            // The carriage return goes back to the start and the escape sequence clears to the end
            // of the line, so a shorter text leaves nothing of a longer one behind.
            std::cerr << "\r\x1b[K" << text << std::flush;
        } else {
            std::cerr << text << std::endl;
        }
    }

private:
    std::string scenario_;                       ///< what runs
    bool terminal_;                              ///< standard error is a terminal
    bool shown_ = false;                         ///< a line was written
    std::chrono::steady_clock::time_point last_; ///< when
};

// Flushes after each line, so the figures so far can be read in a file or pipe while the scenario
// goes on.
void say(const std::string& name, const std::string& value) {
    std::cout << name << ": " << value << std::endl;
}

// Cuts the six-decimal text rather than rounding it: 2.96 with one decimal gives 2.9. A delivered
// share of 99.99996 % therefore shows as 99.9999 and not as a full 100.
std::string fixed(double value, int decimals = 1) {
    std::string text = formatFixed6(value);
    const auto point = text.find('.');
    return decimals == 0 ? text.substr(0, point) : text.substr(0, point + 1 + decimals);
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Takes the nearest rank of a sorted copy, so the caller's order stays. For 100 values and q =
// 0.95 the index is 94.05 + 0.5, cut to 94, the 95th value; q = 1.0 gives the largest.
double quantile(std::vector<double> values, double q) {
    // Without this, `size() - 1` would wrap around for an empty list.
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void sayProcess(const std::string& when, const ProcessSample& s) {
    say("relay " + when, "rss " + formatInt(s.rssKiB) + " KiB, descriptors " +
                             formatInt(s.descriptors) + ", threads " + formatInt(s.threads));
}

// Raw clients' totals: samples, samples missing inside connected stretches.
std::pair<std::uint64_t, std::uint64_t> rawTotals(const std::vector<ClientTally>& tallies) {
    std::uint64_t samples = 0;
    std::uint64_t lost = 0;
    for (const auto& t : tallies) {
        // Clients that do not read are left out: their tallies stay at zero and say nothing of
        // delivery.
        if (t.raw && t.reads) {
            samples += t.samples;
            lost += t.lost;
        }
    }
    return {samples, lost};
}

// Raw clients' samples of a lost opening that came after the next opening's no-contact record.
std::uint64_t staleTotal(const std::vector<ClientTally>& tallies) {
    std::uint64_t stale = 0;
    for (const auto& t : tallies) {
        stale += t.stale;
    }
    return stale;
}

void sayStale(const std::vector<ClientTally>& tallies) {
    say("samples held back over a loss",
        formatInt(static_cast<long long>(staleTotal(tallies))) +
            " (decoded before the headset went, delivered after the next opening)");
}

// One fault of the soak and what every client had seen when it began.
struct FaultMark {
    int signo;                        ///< SIGUSR2 unplugged, SIGUSR1 switched off
    double at;                        ///< seconds into the measured run
    std::vector<ClientTally> tallies; ///< at its start
};

// A line for every fault after which a raw client lost samples, got samples of the lost
// opening after the loss was told, or did not get the next opening's no-contact record; the
// stretch of a fault runs to the next one's start. Returns how many faults every raw client
// was told of by the next opening.
int sayFaults(const std::vector<FaultMark>& marks, const std::vector<ClientTally>& last) {
    // The tallies are running totals, so what belongs to a fault is the difference between its
    // mark and the next one, or the end of the run for the last.
    int told = 0;
    for (std::size_t f = 0; f < marks.size(); ++f) {
        const auto& from = marks[f].tallies;
        const auto& to = f + 1 < marks.size() ? marks[f + 1].tallies : last;
        int raw = 0;
        int linkLost = 0;
        int noContact = 0;
        int losing = 0;
        std::uint64_t lost = 0;
        std::uint64_t stale = 0;
        // The pool only appends clients, so an index means the same client in both copies.
        for (std::size_t c = 0; c < from.size() && c < to.size(); ++c) {
            if (!from[c].raw || !from[c].reads) {
                continue;
            }
            ++raw;
            // Counts clients, not records: a client told twice within the stretch still adds one.
            linkLost += to[c].linkLost > from[c].linkLost ? 1 : 0;
            noContact += to[c].noContact > from[c].noContact ? 1 : 0;
            const auto l = to[c].lost - from[c].lost;
            losing += l > 0 ? 1 : 0;
            lost += l;
            stale += to[c].stale - from[c].stale;
        }
        // One raw client without a new no-contact record is enough to make the fault count as not
        // told. With no raw clients at all, 0 equals 0 and it counts as told.
        const bool everyone = noContact == raw;
        told += everyone ? 1 : 0;
        // A fault that went as it should prints no line and shows only in the returned count.
        if (lost == 0 && stale == 0 && everyone) {
            continue;
        }
        say("fault " + formatInt(static_cast<long long>(f + 1)),
            std::string(marks[f].signo == SIGUSR2 ? "unplugged" : "switched off") + " at " +
                fixed(marks[f].at) + " s: " + formatInt(static_cast<long long>(lost)) +
                " samples lost at " + formatInt(losing) + " of " + formatInt(raw) +
                " raw clients, " + formatInt(static_cast<long long>(stale)) +
                " held back over the loss; link-lost record at " + formatInt(linkLost) +
                ", no-contact record at " + formatInt(noContact));
    }
    return told;
}

// The world of every scenario: the programs of --bin, the relay under a name of its own, the
// programs ended as a user ends them (a relay under a memory tool then writes its report); the
// folder kept and the relay wrapped as the command line says.
RelayWorld::Options worldOptions(const Options& o) {
    RelayWorld::Options options;
    options.binDir = o.bin;
    options.namePrefix = "vsoak-";
    options.folderPrefix = "vantrel-soak-";
    options.gracefulStop = true;
    options.keep = o.keep;
    // Splits at white space only, with no quoting, so a word of the wrapper cannot contain a
    // space. An empty text gives no words, and the relay runs directly.
    std::istringstream words(o.wrap);
    for (std::string word; words >> word;) {
        options.relayWrapper.push_back(word);
    }
    return options;
}

// Holds many clients on the relay for a set time while the headset goes and returns, then judges
// lost samples, memory growth and closed connections. Figures count from the end of the warm-up.
int runSoak(const Options& o) {
    // Zero counts as not given, so the division by the run's length further down has a real span
    // to work with.
    const double duration = o.duration > 0 ? o.duration : 120;
    RelayWorld world(worldOptions(o));
    world.startRelay();
    auto& sim = world.startSim({"--counting"});
    ClientPool pool(world.port(), world.simStart());
    for (int i = 0; i < o.clients; ++i) {
        // The first `rawClients` indices ask for raw output; with the defaults, clients 0 to 9 are
        // raw and 10 to 49 are not.
        if (!pool.add(i < o.rawClients)) {
            say("error", "client " + formatInt(i) + " could not connect");
            return 1;
        }
    }
    pool.start();
    // Warm-up: every raw client has samples, then the figures start.
    const bool warm = waitUntil(
        [&] {
            // More than 512 samples is just over one second of the stream. Clients without raw
            // output pass at once, as they get no raw records to count.
            const auto t = pool.tallies();
            return std::all_of(t.begin(), t.end(),
                               [](const ClientTally& c) { return !c.raw || c.samples > 512; });
        },
        15s);
    if (!warm) {
        say("error", "the raw clients got no samples within 15 s");
        return 1;
    }
    // Latencies can be forgotten, the tallies cannot; for those a copy is kept and subtracted at
    // the end.
    pool.resetLatency();
    const auto startTallies = pool.tallies();
    const auto start = sampleProcess(world.relay()->pid());
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(duration));
    int faults = 0;
    double faultSeconds = 0;
    std::vector<FaultMark> marks;
    // Memory growth is counted from the return of the first fault on: the first loss and
    // reconnection start what the relay keeps for its life (the auto-connect worker's run
    // loop and the timer thread), which is no growth.
    std::optional<ProcessSample> settled;
    // Never reached until the first fault sets it, so a run without faults takes no settled
    // sample.
    Clock::time_point settleAt = Clock::time_point::max();
    Progress progress("soak");
    auto nextFault = begin + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o.faultEvery));
    while (Clock::now() < end) {
        // A fault starts only if its length and 5 s more fit before the end, so its return is
        // still seen. With 120 s, every 20 s and 2 s long, faults start at 20, 40, 60, 80 and 100
        // s, as 100 + 7 is less than 120; that makes five.
        if (o.faultEvery > 0 && Clock::now() >= nextFault &&
            nextFault + std::chrono::duration<double>(o.faultLength + 5) < end) {
            // The first fault unplugs, the second switches off, and so on in turn.
            const int signo = faults % 2 == 0 ? SIGUSR2 : SIGUSR1;
            // The copy is taken before the signal, so whatever the fault causes falls into its own
            // stretch.
            marks.push_back({signo, seconds(Clock::now() - begin), pool.tallies()});
            sim.signal(signo);
            std::this_thread::sleep_for(std::chrono::duration<double>(o.faultLength));
            // The headset toggles on each signal, so the same one again ends the fault.
            sim.signal(signo);
            ++faults;
            faultSeconds += o.faultLength;
            if (faults == 1) {
                // Gives the relay 5 s after the headset's first return before the memory baseline
                // is read.
                settleAt = Clock::now() + 5s;
            }
            // Counts on from the planned time, not from now, so the length of a fault does not
            // push back those after it.
            nextFault += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(o.faultEvery));
        }
        std::this_thread::sleep_for(50ms);
        if (!settled && Clock::now() >= settleAt) {
            settled = sampleProcess(world.relay()->pid());
        }
        // Checked on every turn, since all later figures come from a living relay process.
        if (!world.relay()->running()) {
            say("error", "the relay ended during the run");
            return 1;
        }
        progress.update(seconds(Clock::now() - begin), duration,
                        formatInt(o.clients) + " clients, " + formatInt(faults) + " faults");
    }
    // Sampled before the pool stops, so CPU time and memory are those of a relay still serving its
    // clients.
    const auto finish = sampleProcess(world.relay()->pid());
    pool.stop();
    const auto tallies = pool.tallies();
    auto [samples0, lost0] = rawTotals(startTallies);
    auto [samples1, lost1] = rawTotals(tallies);
    const std::uint64_t samples = samples1 - samples0;
    const std::uint64_t lost = lost1 - lost0;
    // Uses the times stored in the two samples, so the CPU share divides by exactly the span in
    // which that CPU time was spent.
    const double runSeconds = seconds(finish.at - start.at);
    std::uint64_t data = 0;
    std::uint64_t closed = 0;
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        data += tallies[i].dataRecords - startTallies[i].dataRecords;
        closed += tallies[i].closedByRelay ? 1 : 0;
    }
    // Time without the headset counts as missing here: five faults of 2 s in 120 s leave about 110
    // of 120 s, or 91.7 %, even when nothing is lost while connected.
    const double rawExpected = 512.0 * runSeconds * o.rawClients;
    say("run", fixed(runSeconds) + " s, " + formatInt(o.clients) + " clients (" +
                   formatInt(o.rawClients) + " raw), " + formatInt(faults) + " faults (" +
                   fixed(faultSeconds) + " s headset away)");
    // The share is taken of samples received plus gaps found inside connected stretches, so time
    // the headset was away does not lower it. With neither, it is 0 rather than a division by
    // zero.
    say("delivered while connected",
        fixed(samples + lost == 0
                  ? 0
                  : 100.0 * static_cast<double>(samples) / static_cast<double>(samples + lost),
              4) +
            " % (" + formatInt(static_cast<long long>(lost)) + " samples lost)");
    say("delivered of the whole run", fixed(100.0 * static_cast<double>(samples) / rawExpected, 2) +
                                          " % of 512 samples/s per raw client");
    say("samples held back over a loss",
        formatInt(static_cast<long long>(staleTotal(tallies) - staleTotal(startTallies))));
    const int told = sayFaults(marks, tallies);
    say("faults every raw client was told of",
        formatInt(told) + " of " + formatInt(faults) + " (a no-contact record after the loss)");
    say("full records",
        formatInt(static_cast<long long>(data)) + " to " + formatInt(o.clients) + " clients");
    say("latency above the fastest sample",
        "p50 " + fixed(pool.latencyQuantileMs(0.5), 2) + " ms, p99 " +
            fixed(pool.latencyQuantileMs(0.99), 2) + " ms, p99.9 " +
            fixed(pool.latencyQuantileMs(0.999), 2) + " ms");
    say("relay cpu",
        fixed(100.0 * (finish.cpuSeconds - start.cpuSeconds) / runSeconds, 2) + " % of one core");
    sayProcess("start", start);
    if (settled) {
        sayProcess("after the first fault", *settled);
    }
    sayProcess("end", finish);
    // Without a settled sample, as when no fault took place, growth counts from the end of the
    // warm-up.
    const long growth = finish.rssKiB - (settled ? settled->rssKiB : start.rssKiB);
    say("rss growth", formatInt(growth) + " KiB");
    say("clients closed by the relay", formatInt(static_cast<long long>(closed)));
    // Only lost samples, 1024 KiB or more of growth and closed clients fail the run. Latency, CPU,
    // held-back samples and the count of faults told are reported for the reader to judge.
    const bool pass = lost == 0 && growth < 1024 && closed == 0;
    say("result", pass ? "pass" : "fail");
    return pass ? 0 : 1;
}

// Repeats one fault `count` times: wait for a steady stream, send the signal, wait until both
// clients have a link-lost record, send it again and time the first samples after the return. A
// process sample follows every completed cycle, so a leak per reconnection shows as a rising
// figure.
int runFaultCycles(const Options& o, int signo) {
    const int count = o.count > 0 ? o.count : 100;
    RelayWorld world(worldOptions(o));
    world.startRelay();
    auto& sim = world.startSim({"--counting"});
    ClientPool pool(world.port(), world.simStart());
    pool.add(true);
    pool.add(true);
    pool.start();
    // True once every client's latest sample is newer than `t`; one client that stays behind holds
    // it back.
    auto allAfter = [&](Clock::time_point t) {
        const auto tallies = pool.tallies();
        return std::all_of(tallies.begin(), tallies.end(),
                           [t](const ClientTally& c) { return c.samples > 0 && c.lastRaw > t; });
    };
    // Asks for a sample within the last 100 ms and not just for any, so the cycles begin on a
    // stream that is flowing now.
    if (!waitUntil([&] { return allAfter(Clock::now() - 100ms); }, 15s)) {
        say("error", "no samples within 15 s");
        return 1;
    }
    std::vector<double> resume;
    // Entry 0 is from before the first cycle and entry i from after cycle i.
    std::vector<ProcessSample> samples{sampleProcess(world.relay()->pid())};
    int lostSeen = 0;
    for (int i = 0; i < count; ++i) {
        // The relay tells silence from a pause only on a port that has been streaming steadily
        // (its detector arms after 20 reads with data), so each fault starts on a steady stream.
        std::this_thread::sleep_for(500ms);
        // The link-lost counters keep their sum over all cycles, so each cycle compares with a
        // fresh copy.
        const auto before = pool.tallies();
        sim.signal(signo); // away
        const bool lostReported = waitUntil(
            [&] {
                const auto now = pool.tallies();
                for (std::size_t c = 0; c < now.size(); ++c) {
                    if (now[c].linkLost == before[c].linkLost) {
                        return false;
                    }
                }
                return true;
            },
            6s);
        // A loss that was not reported within 6 s does not stop the cycles, but it leaves the
        // count short and so fails the result.
        lostSeen += lostReported ? 1 : 0;
        std::this_thread::sleep_for(300ms);
        sim.signal(signo); // back
        // Taken after the signal: samples that arrived earlier cannot pass for the stream's
        // return.
        const auto back = Clock::now();
        if (!waitUntil([&] { return allAfter(back); }, 12s)) {
            say("error",
                "cycle " + formatInt(i + 1) + ": no samples 12 s after the headset came back");
            // Further cycles would have no stream to start from. `resume` is then shorter than
            // `count`, which fails the result while the figures so far are still printed.
            break;
        }
        resume.push_back(seconds(Clock::now() - back));
        samples.push_back(sampleProcess(world.relay()->pid()));
    }
    pool.stop();
    const auto [total, lost] = rawTotals(pool.tallies());
    // Takes a function that picks one field of a sample, so descriptors, threads and memory share
    // the same search for the lowest and highest value.
    auto figures = [&](auto field) {
        long lo = field(samples.front());
        long hi = lo;
        for (const auto& s : samples) {
            lo = std::min(lo, field(s));
            hi = std::max(hi, field(s));
        }
        return "first " + formatInt(field(samples.front())) + ", last " +
               formatInt(field(samples.back())) + ", min " + formatInt(lo) + ", max " +
               formatInt(hi);
    };
    say("cycles", formatInt(count) + " (" + (signo == SIGUSR2 ? "unplug" : "silence") +
                      "), link-lost seen by both clients in " + formatInt(lostSeen) +
                      ", resumed in " + formatInt(static_cast<long long>(resume.size())));
    say("resume after return", "median " + fixed(quantile(resume, 0.5), 2) + " s, p95 " +
                                   fixed(quantile(resume, 0.95), 2) + " s, max " +
                                   fixed(quantile(resume, 1.0), 2) + " s");
    say("relay descriptors", figures([](const ProcessSample& s) { return s.descriptors; }));
    say("relay threads", figures([](const ProcessSample& s) { return s.threads; }));
    say("relay rss KiB", figures([](const ProcessSample& s) { return s.rssKiB; }));
    say("samples lost while connected", formatInt(static_cast<long long>(lost)) + " of " +
                                            formatInt(static_cast<long long>(total)));
    sayStale(pool.tallies());
    // The first cycle is the warm-up (lazily opened descriptors, pool threads); flat means no
    // growth from there to the last.
    const auto& warm = samples.size() > 2 ? samples[1] : samples.front();
    // Every cycle must be told and resumed, the slowest within 4.5 s. Descriptors and threads must
    // not exceed those after the first cycle, and no sample may be lost while connected. Memory is
    // printed but not judged here.
    const bool pass = lostSeen == count && static_cast<int>(resume.size()) == count &&
                      quantile(resume, 1.0) < 4.5 &&
                      samples.back().descriptors <= warm.descriptors &&
                      samples.back().threads <= warm.threads && lost == 0;
    say("result", pass ? "pass" : "fail");
    return pass ? 0 : 1;
}

// Connects, configures and drops clients in rounds, then checks the relay's log for one departure
// per connection and its memory and descriptors for growth from round to round.
int runConnectCycles(const Options& o) {
    const int count = o.count > 0 ? o.count : 1000;
    RelayWorld world(worldOptions(o));
    // Verbose: every departure is counted by its trace line.
    auto& relay = world.startRelay({"--verbose"});
    if (!o.noHeadset) {
        world.startSim({"--counting"});
    }
    // A departure is logged under one of two texts, so only their sum can be held against the
    // number of connections.
    auto closes = [&] {
        return relay.stderrCount("---->clientClosed") +
               relay.stderrCount("---->finalConnectionClosed");
    };
    // Entry 0 is from before any client, entry 1 from after the first round.
    std::vector<ProcessSample> samples{sampleProcess(relay.pid())};
    const std::string config = relayclient::configurationMessage(true);
    long long failed = 0;
    bool accounted = true;
    const auto begin = Clock::now();
    for (int round = 0; round < o.rounds; ++round) {
        for (int i = 0; i < count; ++i) {
            // The descriptor goes out of scope at the end of each turn, so the client disconnects
            // right after its configuration without reading anything.
            const auto fd = connectLoopback(world.port());
            if (!fd || !sendAll(fd.get(), config)) {
                ++failed;
            }
        }
        // The log holds all rounds, so the target is a running total less the failures: after the
        // second round of 1000 with 3 failed connects it is 1997.
        const auto expected = static_cast<std::size_t>((round + 1) * count - failed);
        // The wait stands before `accounted` on purpose: the other way round, one failed round
        // would skip the wait in all later ones and their samples would be taken too early.
        accounted = waitUntil([&] { return closes() >= expected; }, 30s) && accounted;
        // The last departure's release of the headset and its sockets settle after its log line.
        std::this_thread::sleep_for(500ms);
        samples.push_back(sampleProcess(relay.pid()));
        say("round " + formatInt(round + 1),
            formatInt(static_cast<long long>(closes())) + " closes accounted, rss " +
                formatInt(samples.back().rssKiB) + " KiB, descriptors " +
                formatInt(samples.back().descriptors));
    }
    // Both factors are widened before they are multiplied, so many rounds of many connects do not
    // overflow an int.
    const auto total = static_cast<std::size_t>(o.rounds) * static_cast<std::size_t>(count);
    std::this_thread::sleep_for(500ms);
    const auto finals = relay.stderrCount("---->finalConnectionClosed");
    const auto closed = relay.stderrCount("---->clientClosed");
    const auto accepted = relay.stderrCount("Accepted client");
    say("connections", formatInt(static_cast<long long>(total)) + " in " +
                           fixed(seconds(Clock::now() - begin)) + " s, " + formatInt(failed) +
                           " failed to connect");
    say("accounted", formatInt(static_cast<long long>(accepted)) + " accepted, " +
                         formatInt(static_cast<long long>(finals)) + " finalConnectionClosed + " +
                         formatInt(static_cast<long long>(closed)) + " clientClosed");
    // The first round warms the allocator and the log; flat means rounds 2..R stay level.
    const auto& second = samples.size() > 2 ? samples[1] : samples.front();
    say("rss after round 1 and at the end",
        formatInt(second.rssKiB) + " KiB, " + formatInt(samples.back().rssKiB) + " KiB");
    say("descriptors at start and end",
        formatInt(samples.front().descriptors) + ", " + formatInt(samples.back().descriptors));
    // The accepted connections and the two kinds of departure must each add up to the total
    // exactly, so a departure logged twice fails as surely as one not logged. Descriptors and
    // memory are held against those after round 1.
    const bool pass = accounted && failed == 0 && finals + closed == total && accepted == total &&
                      samples.back().descriptors <= second.descriptors &&
                      samples.back().rssKiB - second.rssKiB < 1024;
    say("result", pass ? "pass" : "fail");
    return pass ? 0 : 1;
}

// Sets clients that never read beside ten that do. The readers must lose nothing, and the relay's
// memory must stay near the output bound times the number of stalled clients.
int runStalled(const Options& o) {
    const int count = o.count > 0 ? o.count : 100;
    const double duration = o.duration > 0 ? o.duration : 30;
    RelayWorld world(worldOptions(o));
    auto& relay = world.startRelay({"--max-queued-output", std::to_string(o.outputBound)});
    world.startSim({"--counting"});
    ClientPool pool(world.port(), world.simStart());
    for (int i = 0; i < 10; ++i) {
        pool.add(true);
    }
    pool.start();
    std::this_thread::sleep_for(2s);
    // The first 2 s belong to the start-up; the latencies reported are those from just before the
    // stalled clients join.
    pool.resetLatency();
    // Taken before the stalled clients connect, so the growth includes everything the relay keeps
    // for them.
    const auto before = sampleProcess(relay.pid());
    for (int i = 0; i < count; ++i) {
        // The second argument makes a client that is never polled and has a small receive buffer,
        // so its side of the connection fills up early.
        pool.add(true, false);
    }
    long peak = before.rssKiB;
    const auto stalledAt = Clock::now();
    const auto end = stalledAt + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(duration));
    double firstClosed = -1;
    double lastClosed = -1;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(250ms);
        // Memory may fall again once clients are closed, so the highest of the samples every 250
        // ms is kept rather than the last.
        peak = std::max(peak, sampleProcess(relay.pid()).rssKiB);
        const auto closedNow = relay.stderrCount("bytes of output queued");
        if (closedNow > 0 && firstClosed < 0) {
            firstClosed = seconds(Clock::now() - stalledAt);
        }
        // Once all stalled clients are closed there is nothing more to wait for, and the run ends
        // before its time.
        if (closedNow >= static_cast<std::size_t>(count)) {
            lastClosed = seconds(Clock::now() - stalledAt);
            break;
        }
    }
    pool.stop();
    const auto tallies = pool.tallies();
    const auto [samples, lost] = rawTotals(tallies);
    const auto bounded = relay.stderrCount("bytes of output queued");
    // The bound in KiB times the clients: 65536 / 1024 * 100 = 6400 KiB. The division comes first,
    // so part of a KiB is cut off.
    const long allowance = o.outputBound / 1024 * count;
    say("readers", "10 raw, " + formatInt(static_cast<long long>(samples)) + " samples, " +
                       formatInt(static_cast<long long>(lost)) + " lost");
    say("reader latency above the fastest sample",
        "p50 " + fixed(pool.latencyQuantileMs(0.5), 2) + " ms, p99 " +
            fixed(pool.latencyQuantileMs(0.99), 2) + " ms, max bin " +
            fixed(pool.latencyQuantileMs(1.0), 2) + " ms");
    say("stalled clients", formatInt(count) + ", closed at the output bound: " +
                               formatInt(static_cast<long long>(bounded)) + " (first after " +
                               fixed(firstClosed) + " s, all after " + fixed(lastClosed) +
                               " s; -1: not within the run)");
    say("relay rss", "before " + formatInt(before.rssKiB) + " KiB, peak " + formatInt(peak) +
                         " KiB, growth " + formatInt(peak - before.rssKiB) +
                         " KiB against bound x stalled = " + formatInt(allowance) + " KiB");
    // Closing needs the kernel's send buffer (up to net.ipv4.tcp_wmem's maximum) to fill
    // before the relay's own queue grows, so a short run may end before any stalled client
    // reaches the bound; the readers and the memory bound are what must hold.
    const bool pass = lost == 0 && peak - before.rssKiB < allowance + 8192;
    say("result", pass ? "pass" : "fail");
    return pass ? 0 : 1;
}

// Sends broken input and a crowd of connections at the relay while a raw and a non-raw client keep
// reading. The relay must live on, close the overlong line, lose nothing for the raw reader and
// still serve a client that comes afterwards.
int runHostile(const Options& o) {
    const int count = o.count > 0 ? o.count : 1000;
    RelayWorld world(worldOptions(o));
    auto& relay = world.startRelay();
    world.startSim({"--counting"});
    ClientPool pool(world.port(), world.simStart());
    pool.add(true);
    pool.add(false);
    pool.start();
    std::this_thread::sleep_for(2s);
    // Keeps the bad connections open until the end, so the relay has to carry them while the crowd
    // and the late client come.
    std::vector<UniqueFd> held;
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string random(64 * 1024, '\0');
    for (auto& ch : random) {
        ch = static_cast<char>(rng());
    }
    // Connects, sends `bytes` and returns the descriptor's number. `held` owns it, so the number
    // is good only until `held` is cleared.
    auto open = [&](const std::string& bytes) {
        auto fd = connectLoopback(world.port());
        const int kept = fd.get();
        if (fd) {
            sendAll(kept, bytes);
            held.push_back(std::move(fd));
        }
        return kept;
    };
    open(random);
    // The bytes 0xff and 0xfe occur nowhere in UTF-8, and 0xc3 must be followed by a continuation
    // byte, which 0x28 is not; the text is broken both before and inside the object.
    open("\xff\xfe{\"enableRawOutput\":\xc3\x28, \"format\":\"Json\"}\r\n");
    // Starts with a valid configuration, so the long line reaches the relay from a client it has
    // already set up.
    const int longLine = open(relayclient::configurationMessage(true));
    // A send time-out, so a relay that neither reads nor closes cannot hold the soak.
    timeval patience{5, 0};
    ::setsockopt(longLine, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    // The 10 MiB hold no line end, so the relay never sees a complete message in them.
    sendAll(longLine, std::string(10 * 1024 * 1024, 'x'));
    char probe[4096];
    ssize_t got = 0;
    // Records the relay had already sent must be read off first, as a close only shows after them.
    while ((got = ::recv(longLine, probe, sizeof probe, MSG_DONTWAIT)) > 0) {
    }
    // Zero is an orderly close and an error other than EAGAIN a broken connection; EAGAIN means
    // the connection is still open with nothing to read.
    const bool longClosed = got == 0 || (got < 0 && errno != EAGAIN);
    const int halfOpen = open(relayclient::configurationMessage(true));
    ::shutdown(halfOpen, SHUT_WR);
    LoopbackOptions atOnce;
    atOnce.nonBlocking = true;
    std::vector<UniqueFd> crowd;
    for (int i = 0; i < count; ++i) {
        if (auto fd = connectLoopback(world.port(), atOnce)) {
            // Keeping every socket lets the whole crowd stand at once for a second, before
            // clearing the list drops them together.
            crowd.push_back(std::move(fd));
        }
    }
    const auto crowdSize = crowd.size();
    std::this_thread::sleep_for(1s);
    crowd.clear();
    std::this_thread::sleep_for(2s);
    // A pool of its own keeps this client's samples apart from those of the two that were there
    // all along.
    ClientPool late(world.port(), world.simStart());
    late.add(true);
    late.start();
    std::this_thread::sleep_for(1500ms);
    late.stop();
    pool.stop();
    held.clear();
    // Only one client of `pool` is raw, so the totals are its figures alone.
    const auto [samples, lost] = rawTotals(pool.tallies());
    const auto lateSamples = late.tallies().front().samples;
    say("hostile clients",
        std::string("64 KiB random bytes, invalid UTF-8, a 10 MiB line (") +
            (longClosed ? "closed by the relay" : "NOT closed") + "), a half-closed connection, " +
            formatInt(static_cast<long long>(crowdSize)) + " simultaneous connects");
    say("good raw client", formatInt(static_cast<long long>(samples)) + " samples, " +
                               formatInt(static_cast<long long>(lost)) + " lost");
    say("client arriving afterwards",
        formatInt(static_cast<long long>(lateSamples)) + " samples in 1.5 s");
    say("relay running", relay.running() ? "yes" : "no");
    // At 512 samples a second, 256 are half a second's worth, so the late client may spend up to
    // about a second of its 1.5 s on getting started.
    const bool pass =
        relay.running() && lost == 0 && samples > 0 && lateSamples > 256 && longClosed;
    say("result", pass ? "pass" : "fail");
    return pass ? 0 : 1;
}

// Gives nothing after it has written the error, so main only has to return the usage status. Help
// and version print their text and leave the program from here.
std::optional<Options> parse(int argc, char** argv) {
    // The last field of each entry tells whether the option takes a value, as --bin does and
    // --keep does not.
    const auto parsed = parseArguments(std::vector<std::string>(argv + 1, argv + argc),
                                       {{"--wrap", 0, true},
                                        {"--no-headset", 0, false},
                                        {"--keep", 0, false},
                                        {"--bin", 0, true},
                                        {"--duration", 0, true},
                                        {"--clients", 0, true},
                                        {"--raw-clients", 0, true},
                                        {"--fault-every", 0, true},
                                        {"--fault-length", 0, true},
                                        {"--count", 0, true},
                                        {"--rounds", 0, true},
                                        {"--output-bound", 0, true}});
    auto refuse = [](const std::string& message) -> std::optional<Options> {
        std::cerr << usageErrorText("vantrel-soak", message);
        return std::nullopt;
    };
    if (!parsed.error.empty()) {
        return refuse(parsed.error);
    }
    Options o;
    if (parsed.operands.size() > 1) {
        return refuse("unexpected argument " + parsed.operands[1]);
    }
    if (!parsed.operands.empty()) {
        o.scenario = parsed.operands.front();
    }
    for (const auto& given : parsed.options) {
        const std::string& a = given.name;
        const std::string text = given.value.value_or("");
        // Tried for every option, with the outcome only used further down: the options that take
        // text or nothing come before the number check and are not refused by it.
        const auto v = parseNumber<double>(text);
        // Infinity and not-a-number are refused along with negative values, since the values
        // become counts and time spans.
        const bool number = v && std::isfinite(*v) && *v >= 0;
        if (a == "--help") {
            std::cout << kUsage;
            std::exit(kExitSuccess);
        } else if (a == "--version") {
            std::cout << versionText("vantrel-soak");
            std::exit(kExitSuccess);
        } else if (a == "--wrap") {
            o.wrap = text;
        } else if (a == "--no-headset") {
            o.noHeadset = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--bin") {
            o.bin = text;
        } else if (!number) {
            return refuse(badValueText(given, "a number, 0 or more"));
        } else if (a == "--duration") {
            o.duration = *v;
        } else if (a == "--clients") {
            // A fraction is cut off: 2.9 gives 2 clients.
            o.clients = static_cast<int>(*v);
        } else if (a == "--raw-clients") {
            o.rawClients = static_cast<int>(*v);
        } else if (a == "--fault-every") {
            o.faultEvery = *v;
        } else if (a == "--fault-length") {
            o.faultLength = *v;
        } else if (a == "--count") {
            o.count = static_cast<int>(*v);
        } else if (a == "--rounds") {
            o.rounds = static_cast<int>(*v);
        } else if (a == "--output-bound") {
            o.outputBound = static_cast<long>(*v);
        }
    }
    // Checked after the loop, as the two may come in either order. The defaults take part:
    // --clients 5 alone is refused, because 10 raw clients is still set.
    if (o.rawClients > o.clients) {
        return refuse("--raw-clients is more than --clients");
    }
    return o;
}

} // namespace
} // namespace vantrel::soak

int main(int argc, char** argv) {
    vantrel::openClosedStandardDescriptors();
    using namespace vantrel::soak;
    auto options = parse(argc, argv);
    if (!options) {
        return vantrel::kExitUsage;
    }
    // A send to a connection the relay has closed then fails with an error the scenarios can
    // count, instead of ending the soak.
    std::signal(SIGPIPE, SIG_IGN);
    if (options->bin.empty()) {
        // The link names the running program's real file, so its neighbours are found even when it
        // was started through PATH or a symbolic link.
        options->bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    }
    // Catching here makes sure the stack is unwound, so a scenario's world and pool are destroyed
    // before the message is written; an exception nobody catches may end the process without that.
    try {
        const auto& s = options->scenario;
        if (s == "soak") {
            return runSoak(*options);
        }
        if (s == "unplug") {
            return runFaultCycles(*options, SIGUSR2);
        }
        if (s == "silence") {
            return runFaultCycles(*options, SIGUSR1);
        }
        if (s == "cycles") {
            return runConnectCycles(*options);
        }
        if (s == "stalled") {
            return runStalled(*options);
        }
        if (s == "hostile") {
            return runHostile(*options);
        }
        // Reached before any program was started, so a misspelt scenario leaves nothing to clean
        // up.
        std::cerr << vantrel::usageErrorText("vantrel-soak", "unknown scenario " + s);
        return vantrel::kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "vantrel-soak: " << e.what() << "\n";
        return 1;
    }
}
