/*
 * Plays a headset into the master end of a pseudo-terminal. startStreaming ends a running stream,
 * then starts a thread that draws packets from a generator and passes each to send, until
 * streaming_ falls or a write fails. The test's thread and the streaming thread meet in the
 * atomics streaming_ and sent_, and stopStreaming joins before it reads the final count.
 */
#include "support/StreamingHeadset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

namespace vantrel::test {

StreamingHeadset::StreamingHeadset(const std::filesystem::path& directory, std::string name)
    : pty_(directory, std::move(name)) {}

StreamingHeadset::~StreamingHeadset() {
    // The thread writes through pty_, so it must be joined before the members go; destroying a
    // joinable std::thread would also end the process.
    stopStreaming();
}

bool StreamingHeadset::send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int master = pty_.master();
        if (master < 0) {
            return false;
        }
        pollfd p{master, POLLOUT, 0};
        // A port that stopped reading must not hold the streaming thread forever.
        if (::poll(&p, 1, 200) <= 0) {
            return false;
        }
        // A write may take part of the bytes, so `done` moves on by what was taken and the loop
        // waits for room again.
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void StreamingHeadset::startStreaming(const StreamOptions& options, RawHook beforeRaw) {
    stopStreaming();
    sent_ = 0;
    streaming_ = true;
    streamer_ = std::thread([this, options, beforeRaw = std::move(beforeRaw)] {
        StreamGenerator generator(options);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> packet;
        while (streaming_.load()) {
            const std::uint64_t before = generator.stats().rawPackets;
            packet.clear();
            generator.appendNext(packet);
            const std::uint64_t raw = generator.stats().rawPackets;
            // A changed count marks a raw packet, and `before` is its index. Due times count from
            // `start`, so delays do not add up: at 512 a second, index 256 is due after 500 ms.
            if (raw != before) {
                // Each raw packet at its due time; the others go out between them.
                std::this_thread::sleep_until(
                    start +
                    std::chrono::microseconds(before * 1'000'000 / StreamGenerator::kSampleRate));
                if (beforeRaw) {
                    beforeRaw(before);
                }
            }
            if (!send(packet)) {
                return;
            }
            sent_ = raw;
        }
    });
}

std::uint64_t StreamingHeadset::stopStreaming() {
    streaming_ = false;
    if (streamer_.joinable()) {
        streamer_.join();
    }
    return sent_.load();
}

void StreamingHeadset::unplug() {
    pty_.unplug();
}

void StreamingHeadset::setLocked(bool locked) {
    if (!locked) {
        lockFd_.reset();
        return;
    }
    if (lockFd_) {
        return;
    }
    // flock belongs to one open of the file, hence a descriptor of its own, kept open as long as
    // the lock is held.
    lockFd_.reset(::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!lockFd_ || ::flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
        ADD_FAILURE() << "cannot lock " << pty_.slavePath() << ": "
                      << std::system_category().message(errno);
    }
}

} // namespace vantrel::test
