// Fan-out of reading batches from the client server to N loopback clients: CPU per second of
// streaming, bytes per second, memory, and how far the last client trails the first.
//
// The clients live in a forked child process so the parent's CPU figures are the relay's alone
// (the server's loop plus the writing thread that stands in for the coordinator). The batch is
// written from that thread, as the coordinator writes today, or on the server's loop, in one
// task per batch.

#include "server/ClientServer.h"

#include "platform/EventLoop.h"
#include "platform/Log.h"
#include "relayclient/RelayClient.h"
#include "relayworld/Loopback.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The pace of the writing loop. The child's read deadline spells the same 20 ms out as 20'000'000
// ns, so the two have to change together.
constexpr auto kInterval = 20ms;  // the headset link's dispatch interval
// Also the length of the arrival arrays sent through the result pipe, and it must stay above 50
// for the one-second memory reading to be taken.
constexpr int kBatches = 150;     // three seconds of streaming
constexpr int kReaderThreads = 8; // client-side readers in the child

/// About eleven raw lines and a data line: one dispatch interval's output for a raw client.
std::string makeBatch() {
    std::string batch;
    // The values run from -120 to 110 in steps of 23. The batch has the same bytes every time,
    // which lets the child find batch boundaries by counting bytes instead of parsing lines.
    for (int i = 0; i < 11; ++i) {
        batch += "{\"rawEeg\":" + std::to_string(-120 + 23 * i) + "}\r\n";
    }
    batch += "{\"veskor\":{\"attention\":53,\"meditation\":61},\"eegPower\":{\"delta\":1234567,"
             "\"theta\":234567,\"lowAlpha\":34567,\"highAlpha\":45678,\"lowBeta\":5678,"
             "\"highBeta\":6789,\"lowGamma\":789,\"highGamma\":890},\"poorSignalLevel\":0}\r\n";
    return batch;
}

std::int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t); // comparable between the two processes
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// RUSAGE_SELF sums all threads of the calling process but not its child, so in the parent it
// covers the server's threads and the writing loop without the clients.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The second field of statm is the resident size in pages. With 4096-byte pages the factor is 4,
// so 2500 pages give 10000 KiB. An unreadable file leaves both fields at 0 and the result at 0.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Lifts the soft limit to the hard one. It runs before the fork so that the child inherits it,
// since every client costs a descriptor in both processes.
void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A pipe may hand over fewer bytes than asked for, so the loop goes on until `size` is used up.
// End of file or an error returns false, possibly with part of `data` already filled; this is how
// the parent learns that the child exited without results.
bool readAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const auto n = ::read(fd, bytes, size);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const auto n = ::write(fd, bytes, size);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

/// The child: connects `clients` clients, configures them for raw output, then records when
/// each batch's last byte reached each client. Sends back per-batch first/last arrival times.
[[noreturn]] void runClients(int clients, std::size_t batchBytes, int portPipe, int resultPipe) {
    std::uint16_t port = 0;
    if (!readAll(portPipe, &port, sizeof port)) {
        _exit(1);
    }
    std::vector<vantrel::UniqueFd> fds;
    for (int i = 0; i < clients; ++i) {
        auto fd = vantrel::relayworld::connectLoopback(port);
        if (!fd || !vantrel::relayworld::sendAll(
                       fd.get(), vantrel::relayclient::configurationMessage(true))) {
            _exit(2);
        }
        fds.push_back(std::move(fd));
    }

    // Each reader thread fills its own Times, so no lock is needed. The starting values suit min
    // and max, and a batch that no client completed keeps INT64_MAX and 0, which the parent uses
    // to leave it out.
    struct Times {
        std::vector<std::int64_t> first = std::vector<std::int64_t>(kBatches, INT64_MAX);
        std::vector<std::int64_t> last = std::vector<std::int64_t>(kBatches, 0);
        std::size_t bytes = 0;
    };
    std::vector<Times> times(kReaderThreads);
    std::vector<std::thread> readers;
    const std::size_t total = batchBytes * kBatches;
    for (int r = 0; r < kReaderThreads; ++r) {
        // `r` is captured by value because the loop goes on changing it while the threads start.
        readers.emplace_back([&, r] {
            const int poller = epoll_create1(EPOLL_CLOEXEC);
            std::vector<std::size_t> received(fds.size(), 0);
            std::size_t mine = 0;
            // Deals the clients out in turn: with 20 clients, reader 2 takes 2, 10 and 18.
            // `received` is indexed by the overall client number, so each thread uses only its own
            // entries.
            for (std::size_t i = r; i < fds.size(); i += kReaderThreads) {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.u64 = i;
                epoll_ctl(poller, EPOLL_CTL_ADD, fds[i].get(), &event);
                ++mine;
            }
            std::size_t done = 0;
            std::vector<char> buffer(1 << 16);
            epoll_event events[256];
            // Three times the streaming time plus ten seconds: 150 * 20 ms * 3 + 10 s = 19 s from
            // the reader's start. It ends the loop when some client never gets all its bytes.
            const auto deadline =
                nowNs() + std::int64_t(kBatches) * 20'000'000 * 3 + 10'000'000'000;
            while (done < mine && nowNs() < deadline) {
                // The 100 ms timeout lets the deadline be checked even when nothing arrives.
                // Polling is level-triggered, so bytes beyond one buffer are reported again on the
                // next call.
                const int ready = epoll_wait(poller, events, 256, 100);
                for (int e = 0; e < ready; ++e) {
                    const auto i = events[e].data.u64;
                    const auto n = ::recv(fds[i].get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (n <= 0) {
                        continue;
                    }
                    const auto at = nowNs();
                    const auto before = received[i];
                    received[i] += static_cast<std::size_t>(n);
                    times[r].bytes += static_cast<std::size_t>(n);
                    // Stamps every batch whose last byte came with this read. If a batch were 500
                    // bytes and the count went from 900 to 1600, k would run over 1 and 2, and
                    // both would get the same time. A read that ends inside a batch stamps nothing
                    // for it.
                    for (auto k = before / batchBytes; k < received[i] / batchBytes && k < kBatches;
                         ++k) {
                        times[r].first[k] = std::min(times[r].first[k], at);
                        times[r].last[k] = std::max(times[r].last[k], at);
                    }
                    // True only on the read that crosses the total, so each client is counted as
                    // done once.
                    if (before < total && received[i] >= total) {
                        ++done;
                    }
                }
            }
            ::close(poller);
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    // The readers have been joined, so their tables can be read without locking. The earliest
    // first and the latest last over all readers span all clients.
    Times merged;
    for (const auto& t : times) {
        merged.bytes += t.bytes;
        for (int k = 0; k < kBatches; ++k) {
            merged.first[k] = std::min(merged.first[k], t.first[k]);
            merged.last[k] = std::max(merged.last[k], t.last[k]);
        }
    }
    // The parent reads these three in the same order and sizes. They come to 8 + 1200 + 1200 bytes
    // on a 64-bit system, which fits in a default Linux pipe, so the child can finish before the
    // parent starts reading.
    writeAll(resultPipe, &merged.bytes, sizeof merged.bytes);
    writeAll(resultPipe, merged.first.data(), sizeof(std::int64_t) * kBatches);
    writeAll(resultPipe, merged.last.data(), sizeof(std::int64_t) * kBatches);
    _exit(0);
}

void BM_FanOut(benchmark::State& state) {
    raiseDescriptorLimit();
    vantrel::setLogSink([](std::string_view) {}); // a thousand acceptance lines are not the test
    const int clients = static_cast<int>(state.range(0));
    const bool onLoop = state.range(1) != 0;
    const auto batch = std::make_shared<const std::string>(makeBatch());

    for (auto _ : state) {
        int portPipe[2];
        int resultPipe[2];
        if (pipe(portPipe) != 0 || pipe(resultPipe) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            ::close(portPipe[1]);
            ::close(resultPipe[0]);
            runClients(clients, batch->size(), portPipe[0], resultPipe[1]);
        }
        ::close(portPipe[0]);
        ::close(resultPipe[1]);

        relay::ClientServerSettings settings;
        settings.port = 0;
        relay::ClientServer server(settings);
        server.startListenPort();
        const std::uint16_t port = server.listeningPort();
        writeAll(portPipe[1], &port, sizeof port);

        // Every client connected and configured before the clock starts.
        const auto ready = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            const auto list = server.ConnectedSockets();
            const bool all = int(list.size()) == clients &&
                             std::all_of(list.begin(), list.end(),
                                         [](const auto& c) { return c->isConfigured(); });
            if (all || std::chrono::steady_clock::now() > ready) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }

        const double cpuStart = cpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        long rssAfterFirstSecond = 0;
        double writeLoopNs = 0;
        auto tick = wallStart;
        for (int k = 0; k < kBatches; ++k) {
            // What the coordinator does per batch: snapshot, flag test, one write per client.
            const auto begin = nowNs();
            const auto fanOut = [&server, &batch] {
                for (const auto& connection : server.ConnectedSockets()) {
                    if (connection->isConfigured() && connection->rawEnabled()) {
                        connection->writeDataWithTimeoutTag(batch, -1, 1);
                    }
                }
            };
            if (onLoop) {
                std::promise<void> done;
                vantrel::coreLoop().post([&] {
                    fanOut();
                    done.set_value();
                });
                done.get_future().wait();
            } else {
                fanOut();
            }
            writeLoopNs += double(nowNs() - begin);
            if (k == 50) {
                rssAfterFirstSecond = residentKiB();
            }
            tick += kInterval;
            std::this_thread::sleep_until(tick);
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const double cpu = cpuSeconds() - cpuStart;
        const long rssEnd = residentKiB();

        std::size_t bytes = 0;
        std::vector<std::int64_t> first(kBatches);
        std::vector<std::int64_t> last(kBatches);
        const bool got = readAll(resultPipe[0], &bytes, sizeof bytes) &&
                         readAll(resultPipe[0], first.data(), sizeof(std::int64_t) * kBatches) &&
                         readAll(resultPipe[0], last.data(), sizeof(std::int64_t) * kBatches);
        int status = 0;
        waitpid(child, &status, 0);
        ::close(portPipe[1]);
        ::close(resultPipe[0]);
        if (!got) {
            state.SkipWithError("client process failed");
            return;
        }
        std::vector<double> spreads;
        for (int k = 0; k < kBatches; ++k) {
            if (last[k] > 0 && first[k] != INT64_MAX) {
                spreads.push_back(double(last[k] - first[k]) / 1e6);
            }
        }
        std::sort(spreads.begin(), spreads.end());
        const auto percentile = [&](double p) {
            return spreads.empty() ? -1.0 : spreads[std::size_t(p * double(spreads.size() - 1))];
        };
        state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
        state.counters["bytes_per_s"] = double(bytes) / wall;
        state.counters["complete_batches"] = double(spreads.size());
        state.counters["spread_p50_ms"] = percentile(0.5);
        state.counters["spread_p99_ms"] = percentile(0.99);
        state.counters["spread_max_ms"] = percentile(1.0);
        state.counters["write_loop_us"] = writeLoopNs / kBatches / 1e3;
        state.counters["rss_KiB_1s"] = double(rssAfterFirstSecond);
        state.counters["rss_KiB_end"] = double(rssEnd);
    }
    vantrel::setLogSink({});
}

// Arguments: clients, where the batch is written (0: the writing thread, 1: the server's loop).
BENCHMARK(BM_FanOut)
    ->ArgNames({"clients", "on_loop"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
