// Faults that come from outside the relay and once stopped it serving until someone restarted
// it: a standard error nobody reads, the descriptor limit, a device folder made anew, damaged
// settings files, a full disk, a link that points at something that is not a serial device,
// a client that closes its sending side.

#include "e2e/E2eHarness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace relay::e2e {
namespace {

std::size_t sampleCount(const std::string& bytes) {
    std::size_t n = 0;
    for (const auto& m : splitMessages(bytes)) {
        n += rawSample(m.object).has_value() ? 1 : 0;
    }
    return n;
}

auto hasSamples(std::size_t n) {
    return [n](const std::string& s) { return sampleCount(s) >= n; };
}

// The relay with its standard error on a pipe of 4 KiB that the test reads only until the
// relay says its port, and never again: what a service manager or a shell pipeline that
// stopped reading looks like to the relay.
class StderrNobodyReads {
public:
    explicit StderrNobodyReads(RelayWorld& world) {
        const auto fifo = world.root() / "stderr.fifo";
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::fcntl(reader_, F_SETPIPE_SZ, 4096);
        std::vector<std::string> args{"-c",
                                      "exec \"$0\" \"$@\" 2>\"" + fifo.string() + "\"",
                                      world.relayProgram().string(),
                                      "--port",
                                      "0",
                                      "--device-dir",
                                      world.devices().string()};
        relay_ = std::make_unique<Process>("/bin/sh", args, world.environment(), world.root());
    }
    ~StderrNobodyReads() {
        relay_.reset();
        ::close(reader_);
    }
    StderrNobodyReads(const StderrNobodyReads&) = delete;
    StderrNobodyReads& operator=(const StderrNobodyReads&) = delete;

    Process& relay() { return *relay_; }

    // Reads standard error until the relay names its port; 0 when it does not within 10 s.
    std::uint16_t readPort() {
        const std::string marker = "Listening on port ";
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{reader_, POLLIN, 0};
            ::poll(&p, 1, 50);
            char buffer[4096];
            const ssize_t n = ::read(reader_, buffer, sizeof buffer);
            if (n > 0) {
                seen_.append(buffer, static_cast<std::size_t>(n));
            }
            if (const auto at = seen_.find(marker);
                at != std::string::npos && seen_.find('\n', at) != std::string::npos) {
                return static_cast<std::uint16_t>(std::stoi(seen_.substr(at + marker.size())));
            }
        }
        return 0;
    }
    const std::string& seen() const { return seen_; }

private:
    int reader_ = -1;
    std::string seen_;
    std::unique_ptr<Process> relay_;
};

TEST(UnreadStandardError, TheRelayServesAndEndsWhileNobodyTakesItsLog) {
    RelayWorld world;
    auto sim = world.startSim({"--counting"});
    StderrNobodyReads stderrPipe(world);
    const auto port = stderrPipe.readPort();
    ASSERT_NE(port, 0) << stderrPipe.seen();
    Client raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(raw.readUntil(hasSamples(256), 10s));
    // Every arrival and departure writes log lines: far more than the pipe holds.
    for (int i = 0; i < 80; ++i) {
        Client passing(port);
        passing.configure(false);
    }
    std::this_thread::sleep_for(2s);
    raw.clear();
    EXPECT_TRUE(raw.readUntil(hasSamples(512), 5s)) << "the streaming client starved";
    Client late(port);
    ASSERT_TRUE(late.configure(true));
    EXPECT_TRUE(late.readUntil(hasSamples(100), 5s)) << "a new client got nothing";
    stderrPipe.relay().signal(SIGTERM);
    EXPECT_EQ(stderrPipe.relay().waitExit(5s), std::optional<int>(0))
        << "SIGTERM did not end the relay";
}

} // namespace
} // namespace relay::e2e
