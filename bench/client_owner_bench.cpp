// What finding a client's owner costs the server per arrival: the kernel's exact answer for the
// peer's socket (IPv4, IPv6), on a quiet machine and with hundreds of other connections; the
// tables read instead when the kernel has no socket diagnostics; and arrivals through the
// server (connect, accept, the owner, the delegate's call), one by one and as a crowd, with
// the owner checked and with every user served (no question asked).

#include "server/ClientServer.h"
#include "server/PeerOwnerLookup.h"
#include "server/TcpPortSockets.h"

#include "app/server/ServerTestSupport.h"

#include "platform/EventLoop.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "relayworld/Loopback.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using vantrel::UniqueFd;

class CountingDelegate : public relay::ClientServerDelegate {
public:
    void addedClient() override { added.fetch_add(1); }
    void clientClosed() override {}
    void finalConnectionClosed() override {}
    std::atomic<long> added{0}; ///< arrivals told
};

/// A server on a free loopback port that counts arrivals, its log silenced; `checked`: the
/// owner of each arrival is asked for, else every user is served.
class CountingServer {
public:
    explicit CountingServer(bool checked) : previousSink_(vantrel::setLogSink([](auto) {})) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        relay::ClientServerSettings settings;
        settings.port = 0;
        settings.owners.allowAllUsers = !checked;
        server_ = std::make_unique<relay::ClientServer>(settings);
        server_->setDelegate(&delegate_);
        server_->startListenPort();
    }
    ~CountingServer() {
        server_.reset();
        vantrel::setLogSink(std::move(previousSink_));
    }
    std::uint16_t port() const { return server_->listeningPort(); }
    /// Waits until `count` arrivals were told.
    void waitForArrivals(long count) const {
        while (delegate_.added.load() < count) {
            std::this_thread::yield();
        }
    }

private:
    vantrel::LogSink previousSink_;
    CountingDelegate delegate_;
    std::unique_ptr<relay::ClientServer> server_;
};

/// Times `lookup(peer, relayEnd)` for a loopback client of family range(0) with range(1)
/// other connections on the machine.
template <class Lookup> void timeLookup(benchmark::State& state, Lookup lookup) {
    CountingServer server(false);
    std::vector<UniqueFd> clients;
    for (long i = 0; i <= state.range(1); ++i) {
        clients.push_back(vantrel::relayworld::connectLoopback(server.port(),
                                                               {.v6 = state.range(0) == AF_INET6}));
    }
    server.waitForArrivals(static_cast<long>(clients.size()));
    const auto peer = relay::test::socketEnd(clients.front().get(), false);
    const auto relayEnd = relay::test::socketEnd(clients.front().get(), true);
    for (auto _ : state) {
        auto owner = lookup(peer, relayEnd);
        benchmark::DoNotOptimize(owner);
    }
}

void BM_OwnerFromKernel(benchmark::State& state) {
    relay::SocketOwnerQuery kernel;
    timeLookup(state, [&](const relay::TcpEndpoint& peer, const relay::TcpEndpoint& relayEnd) {
        return relay::findPeerOwner(peer, relayEnd, kernel);
    });
}
BENCHMARK(BM_OwnerFromKernel)
    ->ArgsProduct({{AF_INET, AF_INET6}, {0, 400}})
    ->Unit(benchmark::kMicrosecond);

// The tables are read whole: their cost grows with every connection of the machine.
void BM_OwnerFromTables(benchmark::State& state) {
    timeLookup(state, [](const relay::TcpEndpoint& peer, const relay::TcpEndpoint& relayEnd) {
        return relay::socketOwnerInTables("/proc/net/tcp", "/proc/net/tcp6", peer, relayEnd);
    });
}
BENCHMARK(BM_OwnerFromTables)
    ->ArgsProduct({{AF_INET, AF_INET6}, {0, 400}})
    ->Unit(benchmark::kMicrosecond);

// One round of the probe's question: the port's open connections from the kernel, with
// range(1) clients of the relay's port connected (each counts twice: both ends are here),
// asked in one walk of the kernel's connection table (range(0) 1) or one walk per family.
// The kernel looks at every bucket of its table, however few sockets match.
void BM_PortConnectionsFromKernel(benchmark::State& state) {
    CountingServer server(false);
    const auto walks =
        state.range(0) != 0 ? relay::KernelWalks::One : relay::KernelWalks::PerFamily;
    std::vector<UniqueFd> clients;
    for (long i = 0; i < state.range(1); ++i) {
        clients.push_back(vantrel::relayworld::connectLoopback(server.port()));
    }
    server.waitForArrivals(state.range(1));
    std::vector<relay::TcpPortSocket> sockets;
    for (auto _ : state) {
        sockets.clear();
        benchmark::DoNotOptimize(relay::askKernelForTcpSockets(
            server.port(), relay::kOpenConnectionStates, sockets, walks));
    }
    state.counters["sockets"] = static_cast<double>(sockets.size());
    state.SetLabel(state.range(0) != 0 ? "one walk" : "a walk per family");
}
BENCHMARK(BM_PortConnectionsFromKernel)
    ->ArgsProduct({{1, 0}, {0, 1000}})
    ->Unit(benchmark::kMicrosecond);

// The same question as the probe asks it: on the loop, over the socket kept open, from one
// thread or several at once (the time is per question asked; questions asked together share a
// walk), with range(0) clients of the port connected.
void BM_PortConnectionsOnTheLoop(benchmark::State& state) {
    static std::unique_ptr<CountingServer> server;
    static std::shared_ptr<relay::PortConnectionsQuery> query;
    static std::vector<UniqueFd> clients;
    if (state.thread_index() == 0) {
        server = std::make_unique<CountingServer>(false);
        for (long i = 0; i < state.range(0); ++i) {
            clients.push_back(vantrel::relayworld::connectLoopback(server->port()));
        }
        server->waitForArrivals(state.range(0));
        query = std::make_shared<relay::PortConnectionsQuery>(vantrel::coreLoop());
    }
    std::size_t sockets = 0;
    for (auto _ : state) {
        sockets = query->askAndWait(server->port()).size();
    }
    state.counters["sockets"] = static_cast<double>(sockets);
    if (state.thread_index() == 0) {
        query.reset();
        clients.clear();
        server.reset();
    }
}
BENCHMARK(BM_PortConnectionsOnTheLoop)
    ->Arg(0)
    ->Arg(1000)
    ->Threads(1)
    ->Threads(8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

const char* labelOf(const benchmark::State& state) {
    return state.range(0) != 0 ? "owner checked" : "every user served";
}

// One arrival after the other, each waited for until the delegate heard of it; range(0): 1
// when owners are checked. The clients stay: a departure would add the probe to each round.
void BM_ArrivalThroughTheServer(benchmark::State& state) {
    CountingServer server(state.range(0) != 0);
    std::vector<UniqueFd> clients;
    for (auto _ : state) {
        clients.push_back(vantrel::relayworld::connectLoopback(server.port()));
        server.waitForArrivals(static_cast<long>(clients.size()));
    }
    state.SetLabel(labelOf(state));
}
BENCHMARK(BM_ArrivalThroughTheServer)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A crowd of range(1) arriving at once until the delegate heard of every one: the time it
// takes and the CPU time of the whole process (server and clients); range(0) as above.
void BM_BurstThroughTheServer(benchmark::State& state) {
    for (auto _ : state) {
        CountingServer server(state.range(0) != 0);
        std::vector<UniqueFd> clients;
        const auto start = std::chrono::steady_clock::now();
        const double cpuBefore = cpuSeconds();
        for (long i = 0; i < state.range(1); ++i) {
            clients.push_back(
                vantrel::relayworld::connectLoopback(server.port(), {.nonBlocking = true}));
        }
        server.waitForArrivals(state.range(1));
        state.counters["cpu_ms"] = (cpuSeconds() - cpuBefore) * 1000;
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetLabel(labelOf(state));
}
BENCHMARK(BM_BurstThroughTheServer)
    ->ArgsProduct({{0, 1}, {1000}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace
