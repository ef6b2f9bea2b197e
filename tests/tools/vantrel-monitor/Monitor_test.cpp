#include "relayworld/ChildProcess.h"
#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vantrel::relayworld::ChildProcess;
using vantrel::relayworld::TempDir;

// The two literals join at compile time, so VANTREL_BIN_DIR must be defined as a string literal.
const std::string kMonitor = VANTREL_BIN_DIR "/vantrel-monitor";

// The tests compare these records byte for byte with what the monitor prints, so spacing and key
// order matter. The values also turn up in the expected status line and screen: attention 53,
// meditation 40, highGamma 16777215.
const std::string kFull =
    R"({"veskor":{"attention":53,"meditation":40},"eegPower":{"delta":1,"theta":2,)"
    R"("lowAlpha":3,"highAlpha":4,"lowBeta":5,"highBeta":6,"lowGamma":7,"highGamma":16777215},)"
    R"("poorSignalLevel":0})";
const std::string kNoContact =
    R"({"veskor":{"attention":0,"meditation":0},"eegPower":{"delta":0,"theta":0,"lowAlpha":0,)"
    R"("highAlpha":0,"lowBeta":0,"highBeta":0,"lowGamma":0,"highGamma":0},"poorSignalLevel":200})";
// The monitor is expected to report this level as "headset lost".
const std::string kLinkLost = R"({"poorSignalLevel":-1})";

// A one-connection relay stand-in on loopback: accepts, reads the client's first line, sends
// the chunks one TCP segment at a time and then closes (or keeps the connection open).
class FakeRelay {
public:
    explicit FakeRelay(bool listenNow = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port is still zero here, so the kernel picks a free one and getsockname tells which.
        // Tests running side by side therefore do not compete for a fixed port.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("bind failed");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (listenNow) {
            startListening();
        }
    }
    ~FakeRelay() {
        // The flag comes first, so that the accept loop sees it after at most one 50 ms poll and
        // the keep-open loop after one 10 ms sleep. The join comes before the close because the
        // thread still uses the listening socket, and a thread object destroyed while joinable
        // would end the process.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }

    // A bound socket that does not listen refuses connections, so the port stays ours.
    void startListening() { ::listen(fd_, 4); }

    // Serves one client on a thread of its own.
    void serve(std::vector<std::string> chunks, bool closeAfter = true) {
        // Call serve once per object: assigning over a thread that is still joinable ends the
        // process. The chunks move into the lambda, since the caller's list may be gone before the
        // thread sends them.
        thread_ = std::thread([this, chunks = std::move(chunks), closeAfter] {
            int client = acceptWithin(5s);
            if (client < 0) {
                return;
            }
            // The client's line is stored before the first chunk goes out, so a test that has seen
            // a record printed can rely on received().
            readFirstLine(client);
            // Without TCP_NODELAY the kernel may hold a small chunk back and join it with the
            // next, and the split records would arrive whole.
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // MSG_NOSIGNAL matters when the monitor has already ended, as it may after reaching
            // its count: a plain send could then raise SIGPIPE and kill the test program.
            for (const auto& chunk : chunks) {
                ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(20ms); // separate segments: records arrive split
            }
            // With closeAfter false the connection stays up until the destructor, so the monitor
            // has to end by its own count, time limit or signal and not because the relay went
            // away.
            while (!closeAfter && !stop_) {
                std::this_thread::sleep_for(10ms);
            }
            ::close(client);
        });
    }

    std::uint16_t port() const { return port_; }
    std::string received() {
        std::lock_guard guard(mutex_);
        return received_;
    }

private:
    int acceptWithin(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            // Short polls instead of one long wait let the loop notice stop_ soon.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            }
        }
        return -1;
    }
    void readFirstLine(int client) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        std::string text;
        // Ends at the line end, at the deadline, or when the client closes or fails. Whatever came
        // by then is stored, so a cut-off line shows up in the test's own check of the text.
        while (text.find("\r\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            char buf[256];
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        std::lock_guard guard(mutex_);
        received_ = text;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the test's thread and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

// Gives a braced list a type; the loop over bad option lists could not deduce one from nested
// braces.
std::vector<std::string> args(std::initializer_list<std::string> list) {
    return list;
}

void expectConfiguration(const std::string& received, bool raw) {
    // Guards the substr below, whose size() - 2 would wrap around on a shorter text. A failed
    // ASSERT leaves only this function, and the calling test goes on.
    ASSERT_GE(received.size(), 2U);
    EXPECT_EQ(received.substr(received.size() - 2), "\r\n");
    // The false turns exceptions off: bad text gives a discarded value, which is no object. The
    // line end counts as white space, but a second message after the first would make the parse
    // fail, so this also checks that one object was sent.
    auto object = nlohmann::json::parse(received, nullptr, false);
    ASSERT_TRUE(object.is_object()) << received;
    EXPECT_EQ(object["enableRawOutput"], raw);
    EXPECT_EQ(object["format"], "Json");
}

struct PrintCase {
    // Becomes part of the test's name, so it may hold letters and digits only.
    const char* name;
    bool raw;
    std::vector<std::string> chunks;  // as the relay writes them, one segment each
    std::vector<std::string> records; // what --print must write, one line each
    int badLines;
    std::vector<std::string> said = {}; // in the monitor's messages, as written there
};

class MonitorPrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(MonitorPrint, WritesEveryRecordOnceInOrder) {
    const PrintCase& c = GetParam();
    TempDir dir;
    FakeRelay relay;
    relay.serve(c.chunks, false);
    // The count equals the number of expected records, so the monitor ends by itself once it has
    // them. A record it wrongly dropped would leave it waiting and fail the exit check.
    std::vector<std::string> a = {"--port", std::to_string(relay.port()), "--print", "--count",
                                  std::to_string(c.records.size())};
    if (c.raw) {
        a.push_back("--raw");
    }
    ChildProcess monitor(kMonitor, a, dir.path());
    ASSERT_EQ(monitor.waitExit(10s), 0) << monitor.stderrText();
    std::string expected;
    for (const auto& r : c.records) {
        expected += r + "\n";
    }
    // Comparing the whole output catches a lost, doubled, reordered or altered record alike.
    EXPECT_EQ(monitor.stdoutText(), expected);
    expectConfiguration(relay.received(), c.raw);
    EXPECT_NE(monitor.stderrText().find(std::to_string(c.records.size()) + " records, " +
                                        std::to_string(c.badLines) + " bad lines"),
              std::string::npos)
        << monitor.stderrText();
    // Nothing that holds the port can drive the terminal: no control character (the line
    // ends aside), no C1 control, no byte that is no UTF-8 reaches it.
    for (const std::string& text : {monitor.stdoutText(), monitor.stderrText()}) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // As a plain char, 0x9b could be negative. The check admits 0x20 to 0x7e and the
            // newline, so every record a case expects must be plain ASCII.
            const auto byte = static_cast<unsigned char>(text[i]);
            EXPECT_TRUE((byte >= 0x20 && byte < 0x7f) || byte == '\n')
                << "byte " << int(byte) << " at " << i;
        }
    }
    for (const auto& part : c.said) {
        EXPECT_NE(monitor.stderrText().find(part), std::string::npos) << part << "\n"
                                                                      << monitor.stderrText();
    }
}

// RawSplitAndBad cuts a record and then its line end across segments, and has objects followed by
// a lone carriage return or by nothing at all. HostileBytesAndWrongTypes expects 8 bad lines: the
// escape text, a text as sample, a list as strength, a text as attention, the record with a note,
// the empty object, the one with a tab, and the stray high bytes. Its literals are split after
// \x9b because a hex escape would swallow the digits that follow. StopsAtCount sends four records
// in one segment and expects only two printed.
INSTANTIATE_TEST_SUITE_P(
    Streams, MonitorPrint,
    ::testing::Values(
        PrintCase{"RawSplitAndBad",
                  true,
                  {"{\"rawEeg\":1}\r\n{\"raw", "Eeg\":-2}\r", "\nnot a record\r\n",
                   "{\"blinkStrength\":77}\r\n", kNoContact + "\r", kLinkLost,
                   "{\"rawEeg\":3}\r\n" + kFull.substr(0, 40), kFull.substr(40) + "\r\n"},
                  {"{\"rawEeg\":1}", "{\"rawEeg\":-2}", "{\"blinkStrength\":77}", kNoContact,
                   kLinkLost, "{\"rawEeg\":3}", kFull},
                  1},
        PrintCase{"NoRawBrokenObjects",
                  false,
                  {"{\"blinkStrength\":5}\r\n{\"rawEeg\":12x}\r\n{\"rawEeg\":\r\n[1,2]\r\n",
                   "Are you still there?\r\n" + kFull + "\r\n", "{\"blinkStrength\":6}\r\n"},
                  {"{\"blinkStrength\":5}", kFull, "{\"blinkStrength\":6}"},
                  3},
        PrintCase{"HostileBytesAndWrongTypes",
                  true,
                  {"\x1b]0;owned\x07\x1b[2J\r\n", "{\"rawEeg\":\"x\"}\r\n",
                   "{\"blinkStrength\":[1]}\r\n{\"veskor\":{\"attention\":\"9\"}}\r\n",
                   "{\"rawEeg\":1,\"note\":\"\xc2\x9b"
                   "2J\"}\r\n{}\r\n{\"rawEeg\":\t2}\r\n",
                   "\x9b"
                   "31m\xff\r\n{\"rawEeg\":3}\r\n{\"blinkStrength\":4}\r\n"},
                  {"{\"rawEeg\":3}", "{\"blinkStrength\":4}"},
                  8,
                  {"bad line skipped: \\x1b]0;owned\\x07\\x1b[2J",
                   "bad line skipped: {\"rawEeg\":\"x\"}", "\\xc2\\x9b2J",
                   "bad line skipped: {\"rawEeg\":\\t2}", "bad line skipped: \\x9b31m\\xff"}},
        PrintCase{"StopsAtCount",
                  true,
                  {"{\"rawEeg\":1}\r\n{\"rawEeg\":2}\r\n{\"rawEeg\":3}\r\n{\"rawEeg\":4}\r\n"},
                  {"{\"rawEeg\":1}", "{\"rawEeg\":2}"},
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Monitor, SaysWhenNothingListensAndWhenTheRelayCloses) {
    TempDir dir;
    {
        FakeRelay silent(false); // bound, not listening: connections are refused
        ChildProcess monitor(kMonitor, args({"--port", std::to_string(silent.port()), "--once"}),
                             dir.path());
        EXPECT_EQ(monitor.waitExit(10s), 1);
        EXPECT_NE(monitor.stderrText().find("nothing listens on 127.0.0.1:" +
                                            std::to_string(silent.port())),
                  std::string::npos)
            << monitor.stderrText();
        // An IPv6 address is written as in a URL, so the port stands apart.
        ChildProcess v6(kMonitor,
                        args({"--host", "::1", "--port", std::to_string(silent.port()), "--once"}),
                        dir.path());
        EXPECT_EQ(v6.waitExit(10s), 1);
        EXPECT_NE(v6.stderrText().find(" [::1]:" + std::to_string(silent.port())),
                  std::string::npos)
            << v6.stderrText();
    }
    FakeRelay relay;
    // The default closes the connection after the last chunk. With --once the monitor then ends
    // with status 1 instead of retrying, yet the record that came before the close must still be
    // printed.
    relay.serve({"{\"rawEeg\":1}\r\n"});
    ChildProcess monitor(
        kMonitor, args({"--port", std::to_string(relay.port()), "--print", "--once"}), dir.path());
    EXPECT_EQ(monitor.waitExit(10s), 1);
    EXPECT_EQ(monitor.stdoutText(), "{\"rawEeg\":1}\n");
    EXPECT_NE(monitor.stderrText().find("the relay closed the connection"), std::string::npos);
}

TEST(Monitor, RetriesUntilTheRelayListens) {
    TempDir dir;
    FakeRelay relay(false);
    ChildProcess monitor(kMonitor,
                         args({"--port", std::to_string(relay.port()), "--print", "--count", "1"}),
                         dir.path());
    // Waiting for this message proves that a first attempt was refused; listening sooner could let
    // the test pass without any retry.
    ASSERT_TRUE(monitor.waitForStderr("retrying every second", 5s));
    relay.startListening();
    relay.serve({"{\"blinkStrength\":9}\r\n"});
    ASSERT_EQ(monitor.waitExit(10s), 0) << monitor.stderrText();
    EXPECT_EQ(monitor.stdoutText(), "{\"blinkStrength\":9}\n");
}

TEST(Monitor, EndsCleanlyOnInterrupt) {
    TempDir dir;
    FakeRelay relay;
    // No chunks and an open connection: the monitor sits idle, so only the signal can end it.
    relay.serve({}, false);
    ChildProcess monitor(kMonitor, args({"--port", std::to_string(relay.port())}), dir.path());
    ASSERT_TRUE(monitor.waitForStderr("connected to", 5s));
    monitor.signal(SIGINT);
    // Status 0 shows that the monitor handled the interrupt and ended by itself.
    EXPECT_EQ(monitor.waitExit(5s), 0);
}

// Without a terminal the monitor writes plain lines: events as they happen and a status line
// a second, with the samples a counting raw stream lost.
TEST(Monitor, PlainLinesCountLostSamplesAndNameTheLostHeadset) {
    TempDir dir;
    FakeRelay relay;
    std::string counting;
    // Counts 32760 to 32767, wraps to -32768 and stops after -32751. That is 26 values less the 4
    // left out, so 22 records. The step from 32767 to -32768 is no loss, and a monitor that took
    // it for one would not report 4.
    for (int v = 32760; v != -32750; v = v == 32767 ? -32768 : v + 1) {
        if (v < -32760 || v > -32757) { // -32760 .. -32757 missing: four lost past the wrap
            counting += "{\"rawEeg\":" + std::to_string(v) + "}\r\n";
        }
    }
    relay.serve({counting, "{\"blinkStrength\":42}\r\n", kFull + "\r\n", kLinkLost}, false);
    // 1.6 s takes the run past the first one-second status line, while the four chunks need only
    // about 80 ms to send.
    ChildProcess monitor(
        kMonitor, args({"--port", std::to_string(relay.port()), "--raw", "--seconds", "1.6"}),
        dir.path());
    ASSERT_EQ(monitor.waitExit(10s), 0) << monitor.stderrText();
    std::string out = monitor.stdoutText();
    EXPECT_NE(out.find("blink 42\n"), std::string::npos) << out;
    EXPECT_NE(out.find("headset lost\n"), std::string::npos) << out;
    // The lost link changes the signal only: attention and meditation keep the values of the last
    // full record.
    EXPECT_NE(out.find("signal -1 (headset lost) | attention 53 | meditation 40 | blinks 1 "
                       "(last 42)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" lost 4 |"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no escape sequences without a terminal";
}

// The text of terminal output without its CSI escape sequences (ESC [ parameters letter).
std::string withoutEscapes(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '[') {
            // Steps over ESC and the bracket, then on to the closing letter, which the outer
            // loop's own increment skips. From ESC [ ? 1 0 4 9 h A only the A is left. A sequence
            // that never closes takes the rest of the text with it.
            i += 2;
            while (i < in.size() && !std::isalpha(static_cast<unsigned char>(in[i]))) {
                ++i;
            }
            continue;
        }
        out.push_back(in[i]);
    }
    return out;
}

// On a terminal the monitor draws a screen on the alternate buffer and gives the terminal back.
// The screen at the terminal's width: 80 columns, and 40, where no line may wrap.
TEST(Monitor, DrawsTheLiveScreenOnATerminalOfItsWidth) {
    for (const unsigned short columns : {80, 40}) {
        SCOPED_TRACE(columns);
        TempDir dir;
        int master = -1;
        int slave = -1;
        char slaveName[128];
        winsize size{};
        size.ws_row = 40;
        size.ws_col = columns;
        // The test closes its slave end at once and the monitor opens the terminal by name. An end
        // kept open here would stop the master from reporting a hang-up after the monitor's exit.
        ASSERT_EQ(::openpty(&master, &slave, slaveName, nullptr, &size), 0);
        ::close(slave);
        FakeRelay relay;
        relay.serve({kNoContact + "\r", "{\"rawEeg\":5}\r\n{\"blinkStrength\":42}\r\n",
                     kFull + "\r\n", kLinkLost},
                    false);
        ChildProcess::Options onTerminal;
        onTerminal.stdoutDevice = slaveName;
        ChildProcess monitor(
            kMonitor, args({"--port", std::to_string(relay.port()), "--raw", "--seconds", "1"}),
            dir.path(), onTerminal);
        // The screen is read while the monitor runs, because a terminal buffers only a limited
        // amount and a full one would block the monitor's writes.
        std::string screen;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        bool ended = false;
        // Read on after the exit too: the last bytes may still wait in the terminal.
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            int ready = ::poll(&p, 1, 20);
            // After the exit, 20 ms without data means the terminal has been emptied.
            if (ready == 0 && ended) {
                break;
            }
            ended = ended || monitor.waitExit(0ms).has_value();
            if (ready > 0) {
                char buf[4096];
                // The read also fails while no one has the slave open, which can happen before the
                // monitor opens it, so a failure ends the loop only once the exit was seen.
                ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0) {
                    screen.append(buf, static_cast<std::size_t>(n));
                } else if (ended) {
                    break; // the terminal hung up: everything written has been read
                }
            }
        }
        ::close(master);
        ASSERT_EQ(monitor.waitExit(1s), 0);
        EXPECT_EQ(screen.find("\x1b[?1049h"), 0U) << "the alternate screen first";
        auto restored = screen.rfind("\x1b[?1049l");
        ASSERT_NE(restored, std::string::npos);
        // ESC [ H moves the cursor to the top left, where a frame begins. Searching back from the
        // restore sequence finds the last frame, which shows the state after all the chunks.
        auto lastFrame = screen.rfind("\x1b[H", restored);
        ASSERT_NE(lastFrame, std::string::npos);
        std::string text = withoutEscapes(screen.substr(lastFrame, restored - lastFrame));
        // The five records are the no-contact record, the raw sample, the blink, the full record
        // and the lost link. The power and attention values come from the full record, the signal
        // from the lost link.
        for (const char* part : {"Signal        -1 ", "headset lost", "Attention     53 ",
                                 "Meditation    40 ", "highGamma  16777215 ", "Blinks         1",
                                 "last strength 42", "last 5", "Records 5   bad lines 0"}) {
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are
            // passed over, so a three-byte sign counts as one column.
            const auto width = std::count_if(line.begin(), line.end(), [](char c) {
                return c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            });
            // Strictly less: on 80 columns a line may fill 79, which leaves the last column free.
            EXPECT_LT(width, columns) << line;
        }
    }
}

TEST(Monitor, RejectsBadOptions) {
    TempDir dir;
    // No relay is started, so the refusal must come from the options alone. Status 2 tells it
    // apart from the 1 that a refused connection gives.
    for (auto bad : {args({"--port", "0"}), args({"--count", "x"}), args({"--frobnicate"}),
                     args({"--seconds", "-1"})}) {
        ChildProcess monitor(kMonitor, bad, dir.path());
        EXPECT_EQ(monitor.waitExit(5s), 2);
        EXPECT_NE(monitor.stderrText().find("vantrel-monitor:"), std::string::npos);
    }
}

} // namespace
