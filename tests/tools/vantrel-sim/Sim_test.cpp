#include "relayworld/ChildProcess.h"
#include "relayworld/TempDir.h"
#include "support/RelayMessages.h"

#include "decoder/PacketDecoder.h"
#include "decoder/ReadingDictionary.h"
#include "platform/UniqueFd.h"
#include "streamgen/StreamGenerator.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vantrel::relayworld::ChildProcess;
using vantrel::relayworld::TempDir;
namespace fs = std::filesystem;

const std::string kSim = VANTREL_BIN_DIR "/vantrel-sim";
// No test passes --name, so this has to equal the simulator's default link name.
const std::string kLinkName = "tty.LumoPulseMobile-Sim";

// The condition is tested before the clock, so even a zero timeout tests it once, and a change
// during the last sleep still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The headset's device as the relay opens it: read-write, no controlling terminal, raw.
class DeviceReader {
public:
    explicit DeviceReader(const fs::path& link) {
        // O_NONBLOCK keeps a read from hanging when poll's answer is out of date. A failed open
        // leaves a negative descriptor, which isOpen reports.
        fd_ = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) {
            // In the default line mode the terminal would hold bytes back until a newline,
            // translate carriage returns and echo input to the simulator, which ruins a binary
            // stream.
            termios tio{};
            ::tcgetattr(fd_, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~DeviceReader() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    DeviceReader(const DeviceReader&) = delete;
    DeviceReader& operator=(const DeviceReader&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    struct Result {
        std::vector<std::uint8_t> bytes;
        // Successful reads only; set against the duration, they show whether the bytes came spread
        // out or in bursts.
        int reads = 0;
        bool ended = false; // end of file or EIO: the device went away
    };

    // Reads whatever arrives for `duration` (or until the device goes away).
    Result readFor(std::chrono::milliseconds duration) {
        Result result;
        auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout lets the loop look at its deadline while the line is silent, so it
            // overruns by about 20 ms at most. An interrupted poll is simply tried again.
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            std::uint8_t buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                result.bytes.insert(result.bytes.end(), buf, buf + n);
                ++result.reads;
            } else if (n == 0 || errno == EIO) {
                // poll reports a hangup without being asked for it, so the read is reached and
                // shows the end. Other errors, such as EAGAIN, are no end, and the loop goes on.
                result.ended = true;
                break;
            }
        }
        return result;
    }

private:
    int fd_ = -1;
};

struct Decoded {
    std::vector<int> raw;
    int fullRecords = 0;
};

// Keeps the raw samples and counts the once-a-second records.
struct DecodingSink final : vantrel::ReadingSink {
    Decoded out;
    void rawSample(std::int16_t sample) override { out.raw.push_back(sample); }
    void blink(std::int32_t) override {}
    void eegRecord(const vantrel::EegRecord&) override { ++out.fullRecords; }
};

Decoded decode(const std::vector<std::uint8_t>& bytes) {
    DecodingSink sink;
    vantrel::PacketDecoder decoder(sink);
    decoder.parseByte(bytes);
    return sink.out;
}

// Counts the steps of a counting raw stream that are not +1 (wrapping in 16 bits).
int gaps(const std::vector<int>& samples) {
    int count = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // The cast makes the wrap an ordinary step: from 32767 to -32768 the difference is -65535,
        // which is 1 in 16 bits. A lost stretch counts once, however long it is. Fewer than two
        // samples give 0, so a test must also check that samples arrived.
        if (static_cast<std::uint16_t>(samples[i] - samples[i - 1]) != 1) {
            ++count;
        }
    }
    return count;
}

// Returns an empty string instead of throwing when the link is missing or is no symlink, so the
// caller's comparison fails with a message.
std::string linkTarget(const fs::path& link) {
    std::error_code error;
    auto target = fs::read_symlink(link, error);
    return error ? std::string() : target.string();
}

// What happens to the names of a directory, as the kernel queues it: a link that goes and
// comes back while the test is not looking is still seen going.
class DirectoryEvents {
public:
    explicit DirectoryEvents(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (!fd_ || ::inotify_add_watch(fd_.get(), dir.c_str(), IN_DELETE | IN_MOVED_TO) < 0) {
            ADD_FAILURE() << "cannot watch " << dir << ": " << std::strerror(errno);
        }
    }

    // Waits for the next event on `name` with one of `mask`'s bits, passing over the others.
    bool next(const std::string& name, std::uint32_t mask, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (!pending_.empty()) {
                const auto [bits, entry] = pending_.front();
                pending_.pop_front();
                if ((bits & mask) != 0 && entry == name) {
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            alignas(inotify_event) char buffer[4096];
            const ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                pending_.emplace_back(event->mask, event->len > 0 ? event->name : "");
            }
        }
    }

private:
    vantrel::UniqueFd fd_;
    std::deque<std::pair<std::uint32_t, std::string>> pending_;
};

// The order of the members matters: link is built from dir, and process, declared last, is
// destroyed first, while the directory it uses still exists.
struct RunningSim {
    TempDir dir;
    fs::path link = dir.path() / kLinkName;
    std::unique_ptr<ChildProcess> process;

    // Returns as soon as the child is started; the link may not be there until ready() has
    // returned true.
    explicit RunningSim(std::vector<std::string> extra) {
        std::vector<std::string> a = {"--device-dir", dir.path().string()};
        a.insert(a.end(), extra.begin(), extra.end());
        process = std::make_unique<ChildProcess>(kSim, a, dir.path());
    }
    bool ready() { return process->waitForStderr("vantrel-sim: ready: ", 5s); }
};

TEST(Sim, StreamsACountingHeadsetAtItsRateInSmallWrites) {
    RunningSim sim({"--counting"});
    ASSERT_TRUE(sim.ready()) << sim.process->stderrText();
    std::string target = linkTarget(sim.link);
    EXPECT_EQ(target.rfind("/dev/pts/", 0), 0U) << target;
    EXPECT_NE(sim.process->stderrText().find(sim.link.string() + " -> " + target),
              std::string::npos);

    DeviceReader reader(sim.link);
    ASSERT_TRUE(reader.isOpen());
    // At 512 samples a second, 1.2 s gives about 614, well inside the limits. More than 100 reads
    // in that time means one at least every 12 ms on average.
    auto result = reader.readFor(1200ms);
    Decoded decoded = decode(result.bytes);
    // Roughly a second's worth (the exact rate is the benchmarks' business).
    EXPECT_GT(decoded.raw.size(), 400U);
    EXPECT_LT(decoded.raw.size(), 800U);
    EXPECT_EQ(gaps(decoded.raw), 0);
    EXPECT_GE(decoded.fullRecords, 1) << "the once-a-second packet";
    // Spread over time like a serial line, not a few bursts.
    EXPECT_GT(result.reads, 100);
}

// Bytes that fall due while nobody reads are lost, as a real headset's are: a reader that
// comes back sees the stream of now, not what a previous reader left unread.
TEST(Sim, ANewReaderGetsNoOldBytes) {
    RunningSim sim({"--counting"});
    ASSERT_TRUE(sim.ready());
    std::vector<int> first;
    {
        DeviceReader reader(sim.link);
        first = decode(reader.readFor(300ms).bytes).raw;
        std::this_thread::sleep_for(300ms); // leaves unread bytes in the line
    }
    ASSERT_FALSE(first.empty());
    // Now nobody has the device open, so this stretch tests bytes that fall due without any
    // reader.
    std::this_thread::sleep_for(300ms);
    DeviceReader again(sim.link);
    auto second = decode(again.readFor(300ms).bytes).raw;
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(gaps(second), 0);
    // About 0.6 s of samples were not read; none of them may come late.
    auto skipped = static_cast<std::uint16_t>(second.front() - first.back());
    // 0.6 s at 512 samples a second is about 307, so 200 leaves room for slow timing. The 16-bit
    // difference holds across the wrap: from 32600 to -32629 it is 307.
    EXPECT_GT(skipped, 200U);
}

TEST(Sim, ScheduledUnplugRemovesTheLinkAndComesBackWithANewDevice) {
    RunningSim sim({"--counting", "--unplug-after", "0.5", "--unplug-for", "0.7"});
    // Watched from before the unplug: the link is back 0.7 s after it went, which a busy
    // machine may let pass before the test looks.
    DirectoryEvents events(sim.dir.path());
    ASSERT_TRUE(sim.ready());
    DeviceReader reader(sim.link);
    ASSERT_TRUE(reader.isOpen());
    auto before = reader.readFor(3000ms);
    EXPECT_TRUE(before.ended) << "an open reader sees the device go";
    EXPECT_FALSE(decode(before.bytes).raw.empty());
    EXPECT_TRUE(events.next(kLinkName, IN_DELETE, 5s)) << "the link was never removed";
    ASSERT_TRUE(events.next(kLinkName, IN_MOVED_TO, 5s)) << sim.process->stderrText();
    EXPECT_TRUE(sim.process->waitForStderr("vantrel-sim: plugged in: ", 5s));
    DeviceReader after(sim.link);
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(waitFor(
        [&] {
            const auto more = after.readFor(50ms).bytes;
            bytes.insert(bytes.end(), more.begin(), more.end());
            return decode(bytes).raw.size() > 50;
        },
        5s));
    const auto samples = decode(bytes).raw;
    EXPECT_GT(samples.size(), 50U);
    EXPECT_EQ(gaps(samples), 0);
}

TEST(Sim, SignalsToggleSilenceAndUnplugging) {
    RunningSim sim({});
    ASSERT_TRUE(sim.ready());
    DeviceReader reader(sim.link);
    ASSERT_FALSE(reader.readFor(200ms).bytes.empty());

    sim.process->signal(SIGUSR1);
    // A signal takes effect at some later moment; the line on stderr tells that the switch has
    // happened, and only then does silence mean anything.
    ASSERT_TRUE(sim.process->waitForStderr("vantrel-sim: silent", 2s));
    reader.readFor(50ms); // what was on its way before the switch
    EXPECT_TRUE(reader.readFor(400ms).bytes.empty());
    sim.process->signal(SIGUSR1);
    ASSERT_TRUE(sim.process->waitForStderr("vantrel-sim: streaming again", 2s));
    EXPECT_FALSE(reader.readFor(300ms).bytes.empty());

    sim.process->signal(SIGUSR2);
    EXPECT_TRUE(waitFor([&] { return !fs::is_symlink(sim.link); }, 2s));
    // The reader opened at the start still holds the old device, so it sees the hangup even though
    // the link is already gone.
    EXPECT_TRUE(reader.readFor(1000ms).ended);
    sim.process->signal(SIGUSR2);
    EXPECT_TRUE(waitFor([&] { return fs::is_symlink(sim.link); }, 2s));
}

TEST(Sim, EndsCleanlyOnInterruptAndTerminateAndRemovesItsLink) {
    for (int signo : {SIGINT, SIGTERM}) {
        RunningSim sim({});
        ASSERT_TRUE(sim.ready());
        ASSERT_TRUE(fs::is_symlink(sim.link));
        sim.process->signal(signo);
        // Status 0 shows that the simulator handled the signal; death by the signal's default
        // action would not be a normal exit.
        EXPECT_EQ(sim.process->waitExit(5s), 0) << "signal " << signo;
        // symlink_status looks at the link itself. Following it would report a dangling link as
        // missing and hide one that was left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(sim.link)));
    }
}

TEST(Sim, ReplaysACaptureAtLineRate) {
    TempDir files;
    // A capture of packets whose raw sample counts up; looping keeps the count going
    // because the capture holds whole packets.
    vantrel::StreamOptions options;
    options.countingRaw = true;
    vantrel::StreamGenerator generator(options);
    std::vector<std::uint8_t> capture;
    // One raw packet a turn makes the samples run from 0 to 255, the two values expected where the
    // loop joins.
    for (int i = 0; i < 256; ++i) {
        generator.appendNext(capture);
    }
    fs::path file = files.path() / "capture.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the simulator opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(capture.data()),
               static_cast<std::streamsize>(capture.size()));

    RunningSim sim({"--replay", file.string(), "--loop"});
    ASSERT_TRUE(sim.ready()) << sim.process->stderrText();
    DeviceReader reader(sim.link);
    // The capture is 256 packets of 8 bytes, 2048 bytes or about 0.36 s at line rate, so 800 ms
    // passes the join and gives about 576 samples.
    auto result = reader.readFor(800ms);
    auto samples = decode(result.bytes).raw;
    ASSERT_GT(samples.size(), 100U);
    // 8-byte packets at 5760 bytes a second: about 720 samples a second, not a burst.
    EXPECT_LT(samples.size(), 1500U);
    EXPECT_GT(result.reads, 50);
    // Within the capture the samples count; only its end joins back to its start.
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // At the join the step is 0 - 255, which is 65281 in 16 bits; any other step that is not 1
        // means lost or damaged bytes.
        int step = static_cast<std::uint16_t>(samples[i] - samples[i - 1]);
        if (step != 1) {
            EXPECT_EQ(samples[i], 0);
            EXPECT_EQ(samples[i - 1], 255);
        }
    }
}

TEST(Sim, RefusesBadOptionsAndMissingDirectories) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Status 2 stands for options refused as such, 1 for well-formed options that name a missing
    // directory or file.
    const std::vector<Case> cases = {
        {{"--silence-after", "1"}, 2},
        {{"--signal", "300"}, 2},
        {{"--loop"}, 2},
        {{"--bogus"}, 2},
        {{"--device-dir", (dir.path() / "missing").string()}, 1},
        {{"--device-dir", dir.path().string(), "--replay", (dir.path() / "none").string()}, 1},
    };
    for (const auto& c : cases) {
        ChildProcess sim(kSim, c.args, dir.path());
        EXPECT_EQ(sim.waitExit(5s), c.status) << c.args.front();
        EXPECT_NE(sim.stderrText().find("vantrel-sim: "), std::string::npos);
    }
    ChildProcess help(kSim, {"--help"}, dir.path());
    EXPECT_EQ(help.waitExit(5s), 0);
    // The list is kept by hand: a new option is checked here only once it is added.
    for (auto option : {"--device-dir", "--name", "--seed", "--blink-interval", "--signal",
                        "--counting", "--bad-checksum-rate", "--noise-rate", "--silence-after",
                        "--silence-for", "--unplug-after", "--unplug-for", "--repeat", "--replay",
                        "--loop", "--duration", "SIGUSR1", "SIGUSR2"}) {
        EXPECT_NE(help.stdoutText().find(option), std::string::npos) << option;
    }
}

} // namespace
