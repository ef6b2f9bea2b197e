// The coordinator's side of the fan-out: the time one dataReceived call keeps the link's
// dispatch thread (and so vantrel::lock) busy, for a batch of one dispatch interval (eleven
// raw records, a blink and a full record), with N configured loopback clients, half of them
// taking raw output. A reader thread empties the clients so that the server never closes one.

#include "Server/GCDAsyncServer.h"
#include "coordinator/AppDelegate.h"
#include "harness/LoopbackClient.h"
#include "platform/Log.h"
#include "relayclient/RelayClient.h"

#include <benchmark/benchmark.h>

#include <poll.h>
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
        batch.rawEeg.push_back("{\"rawEeg\":" + std::to_string(i * 37 - 200) + "}");
    }
    batch.blinkStrength = "{\"blinkStrength\":64}";
    batch.data = "{\"veskor\":{\"attention\":61,\"meditation\":40},\"eegPower\":{\"delta\":438684,"
                 "\"theta\":196387,\"lowAlpha\":111804,\"highAlpha\":29649,\"lowBeta\":39562,"
                 "\"highBeta\":63036,\"lowGamma\":19181,\"highGamma\":4041},\"poorSignalLevel\":0}";
    return batch;
}

void BM_DataReceived(benchmark::State& state) {
    vantrel::setLogSink([](std::string_view) {});
    const int clients = static_cast<int>(state.range(0));

    relay::AppDelegateSettings settings;
    settings.server.port = 0;
    auto app = relay::AppDelegate::create(settings);
    app->createServer();
    const auto port = app->server()->listeningPort();

    std::vector<vantrel::UniqueFd> fds;
    for (int i = 0; i < clients; ++i) {
        auto fd = vantrel::harness::connectLoopback(port);
        vantrel::harness::sendAll(fd.get(), vantrel::relayclient::configurationMessage(i % 2 == 0));
        fds.push_back(std::move(fd));
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto sockets = app->server()->ConnectedSockets();
        int configured = 0;
        for (const auto& socket : sockets) {
            configured += socket->isVRXClient() ? 1 : 0;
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
    for (auto _ : state) {
        app->dataReceived(batch);
        // Paced like the link, so the measured call is not one of a backlog.
        state.PauseTiming();
        std::this_thread::sleep_for(1ms);
        state.ResumeTiming();
    }
    std::this_thread::sleep_for(100ms);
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
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

} // namespace
