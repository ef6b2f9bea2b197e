// The coordinator's side of the fan-out, for a batch of one dispatch interval (eleven raw
// samples, a blink and a once-a-second record) and N configured loopback clients, half of them
// taking raw output: the time dataReceived takes (it writes each format's record text once and
// queues it), the time the batch's sends take afterwards (dataReceivedDidEnd), and beside it the
// floor, the same bytes sent with one plain send() per client. With a second argument of 1, half of
// the clients of each kind ask for line mode, so the batch is formed twice. A reader thread empties
// the clients so that the server never closes one.

#include "coordinator/RelayCoordinator.h"
#include "platform/Log.h"
#include "relayclient/RelayClient.h"
#include "relayworld/Loopback.h"
#include "server/ClientServer.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

vantrel::ReadingBatch makeBatch() {
    vantrel::ReadingBatch batch;
    for (int i = 0; i < 11; ++i) {
        batch.rawEeg.push_back(static_cast<std::int16_t>(i * 37 - 200));
    }
    batch.blinkStrength = 64;
    batch.data =
        vantrel::EegRecord{61, 40, {438684, 196387, 111804, 29649, 39562, 63036, 19181, 4041}, 0};
    return batch;
}

// Two descriptors per client and the server's own.
void allowManyDescriptors() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Raising the soft limit to the hard one needs no privilege. With 1000 clients both ends of
    // each connection live in this process, which takes more than 2000 descriptors.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void BM_DataReceived(benchmark::State& state) {
    vantrel::setLogSink([](std::string_view) {});
    allowManyDescriptors();
    const int clients = static_cast<int>(state.range(0));

    relay::RelayCoordinatorSettings settings;
    settings.server.port = 0;
    auto app = relay::RelayCoordinator::create(settings);
    app->createServer();
    const auto port = app->server()->listeningPort();

    std::vector<vantrel::UniqueFd> fds;
    const bool someLineMode = state.range(1) != 0;
    for (int i = 0; i < clients; ++i) {
        auto fd = vantrel::relayworld::connectLoopback(port);
        auto message = vantrel::relayclient::configurationMessage(i % 2 == 0);
        if (someLineMode && (i / 2) % 2 == 1) {
            message.insert(message.rfind('}'), ", \"lineDelimited\": true");
        }
        vantrel::relayworld::sendAll(fd.get(), message);
        fds.push_back(std::move(fd));
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto sockets = app->server()->ConnectedSockets();
        int configured = 0;
        for (const auto& socket : sockets) {
            configured += socket->isConfigured() ? 1 : 0;
        }
        if (configured == clients) {
            break;
        }
        std::this_thread::sleep_for(2ms);
    }

    std::atomic<bool> reading{true};
    std::atomic<std::uint64_t> received{0};
    std::thread reader([&] {
        std::vector<pollfd> polls;
        for (const auto& fd : fds) {
            polls.push_back({fd.get(), POLLIN, 0});
        }
        char buffer[65536];
        while (reading.load()) {
            if (::poll(polls.data(), polls.size(), 20) <= 0) {
                continue;
            }
            for (auto& p : polls) {
                if (p.revents & POLLIN) {
                    const auto n = ::recv(p.fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        received.fetch_add(static_cast<std::uint64_t>(n));
                    }
                }
            }
        }
    });

    const auto batch = makeBatch();
    using Clock = std::chrono::steady_clock;
    Clock::duration queueing{};
    Clock::duration sends{};
    for (auto _ : state) {
        const auto start = Clock::now();
        app->dataReceived(batch);
        const auto queued = Clock::now();
        app->dataReceivedDidEnd();
        const auto sent = Clock::now();
        queueing += queued - start;
        sends += sent - queued;
        state.SetIterationTime(std::chrono::duration<double>(sent - start).count());
        // Paced like the link, so the measured call is not one of a backlog.
        std::this_thread::sleep_for(clients > 100 ? 20ms : 2ms);
    }
    std::this_thread::sleep_for(100ms);
    const auto perBatchUs = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["queue_us"] = perBatchUs(queueing);
    state.counters["sends_us"] = perBatchUs(sends);
    state.counters["clients"] = clients;
    state.counters["bytes_received"] = static_cast<double>(received.load());

    app->stop();
    reading.store(false);
    reader.join();
    fds.clear();
    app.reset();
    vantrel::setLogSink({});
}

BENCHMARK(BM_DataReceived)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

// The kernel's floor for one batch: the raw client's bytes sent with one send() per client on
// N accepted loopback connections, nothing else.
void BM_LoopbackSendFloor(benchmark::State& state) {
    allowManyDescriptors();
    const int clients = static_cast<int>(state.range(0));
    const vantrel::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener.get(), 4096);
    socklen_t size = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
    std::vector<vantrel::UniqueFd> ends;
    std::vector<vantrel::UniqueFd> accepted;
    for (int i = 0; i < clients; ++i) {
        ends.push_back(vantrel::relayworld::connectLoopback(ntohs(address.sin_port)));
        accepted.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    std::string bytes;
    const auto batch = makeBatch();
    for (const std::int16_t sample : batch.rawEeg) {
        vantrel::appendRawRecord(bytes, sample);
        bytes += "\r\n";
    }
    vantrel::appendBlinkRecord(bytes, *batch.blinkStrength);
    bytes += "\r\n";
    vantrel::appendEegRecord(bytes, *batch.data);
    bytes += "\r\n";
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        char buffer[65536];
        while (reading.load()) {
            for (const auto& fd : ends) {
                while (::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& fd : accepted) {
            ::send(fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(clients > 100 ? 20ms : 2ms);
    }
    reading.store(false);
    reader.join();
    state.counters["clients"] = clients;
}
BENCHMARK(BM_LoopbackSendFloor)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

} // namespace
