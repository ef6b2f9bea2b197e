// vantrel-monitor: a terminal client of Vantrel Relay that shows the readings live.
#include "MonitorOptions.h"
#include "ReadingState.h"
#include "ScreenView.h"
#include "platform/ExitStatus.h"
#include "platform/OptionParser.h"
#include "platform/StandardDescriptors.h"

#include "relayclient/RecordFramer.h"
#include "relayclient/RelayClient.h"

#include "platform/Log.h"
#include "platform/LogFormat.h"
#include "platform/NumberFormat.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::monitor {
namespace {

using namespace std::chrono_literals;
using relayclient::configurationMessage;
using relayclient::connectToRelay;
using relayclient::kKeepAliveQuestion;
using relayclient::RecordFramer;
using relayclient::writeAll;

constexpr auto kRetryInterval = 1s;
constexpr auto kConnectTimeout = 3s;
constexpr auto kScreenInterval = 100ms; // at most ten redraws a second
constexpr auto kPlainInterval = 1s;

// SIGINT and SIGTERM (and SIGWINCH for a redraw) read from a descriptor that wakes poll.
class SignalFd {
public:
    SignalFd() {
        // The signals must be blocked before they can be read from the descriptor; otherwise
        // SIGINT and SIGTERM would still take their default action and end the program without
        // restoring the terminal.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGWINCH);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
        // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE, which the
        // callers can handle, instead of killing the process.
        std::signal(SIGPIPE, SIG_IGN);
    }
    int get() const { return fd_.get(); }
    // Drains pending signals; true when one of them asks to stop.
    bool stopRequested(bool& resized) {
        bool stop = false;
        signalfd_siginfo info{};
        // The descriptor is non-blocking, so the loop ends when nothing is pending. A stop request
        // survives a resize read after it, and `resized` is only ever set to true, so the caller
        // must start it at false.
        while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGWINCH) {
                resized = true;
            } else {
                stop = true;
            }
        }
        return stop;
    }

private:
    UniqueFd fd_;
};

// The alternate screen while the live view runs, restored whatever way the program ends.
class TerminalScreen {
public:
    explicit TerminalScreen(bool active) : active_(active) {
        if (active_) {
            std::error_code ignored;
            // Switches to the alternate screen, hides the cursor, moves it home and clears. The
            // destructor undoes this in reverse order.
            writeAll(STDOUT_FILENO, "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J", ignored);
        }
    }
    ~TerminalScreen() {
        if (active_) {
            std::error_code ignored;
            writeAll(STDOUT_FILENO, "\x1b[?25h\x1b[?1049l", ignored);
        }
    }
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

private:
    bool active_;
};

// The first variable that is set and not empty decides, in the order the C library uses: LC_ALL=C
// gives false even when LANG names a UTF-8 locale.
bool localeIsUtf8() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            std::string text(value);
            return text.find("UTF-8") != std::string::npos ||
                   text.find("utf8") != std::string::npos ||
                   text.find("utf-8") != std::string::npos;
        }
    }
    return false;
}

// Runs the client around one poll loop. run() calls loop(), which connects and retries; stream()
// serves one connection; receive() feeds bytes to framer_, whose callback handlePiece() updates
// state_ and collects output. Results come back through members: done_ for a reached count,
// printed_ for lines to write, status_ for the latest notice.
class Monitor {
public:
    enum class Mode { Print, Screen, Plain };

    // The framer's callback holds `this`, so a Monitor must stay where it was built. mode_ reads
    // options_, not the moved-from parameter, and relies on options_ being declared first. --print
    // wins over the terminal check.
    explicit Monitor(MonitorOptions options)
        : options_(std::move(options)),
          mode_(options_.print ? Mode::Print
                               : (::isatty(STDOUT_FILENO) ? Mode::Screen : Mode::Plain)),
          view_(localeIsUtf8()),
          framer_([this](std::string_view piece, bool isObject) { handlePiece(piece, isObject); }),
          buffer_(64 * 1024) {
        // An IPv6 address is bracketed, as in a URL, so its port stays readable: [::1]:13854.
        address_ = (options_.host.find(':') != std::string::npos ? "[" + options_.host + "]"
                                                                 : options_.host) +
                   ":" + formatInt(options_.port);
    }

    int run() {
        // An optional lets the alternate screen end before the summary, while its destructor still
        // restores the terminal if loop() throws and the exception is caught further up.
        std::optional<TerminalScreen> screen;
        screen.emplace(mode_ == Mode::Screen);
        int status = loop();
        screen.reset(); // the summary goes to the normal screen
        if (mode_ == Mode::Screen) {
            // The live screen is gone: leave the last readings, and why it ended if it failed.
            if (status != 0) {
                std::cout << "vantrel-monitor: " << status_ << "\n";
            }
            std::cout << ScreenView::renderLine(state_) << std::endl;
        } else if (state_.records() > 0 || state_.badLines() > 0) {
            // Goes to standard error, so that redirected standard output holds only the readings.
            std::cerr << "vantrel-monitor: " << state_.records() << " records, "
                      << state_.badLines() << " bad lines" << std::endl;
        }
        return status;
    }

private:
    // Done means a limit was reached, Stopped a signal or a failed write to standard output,
    // Closed a broken connection. Only Closed leads to a retry or to exit status 1.
    enum class StreamEnd { Done, Stopped, Closed };

    int loop() {
        auto start = Clock::now();
        // Without --seconds the end is the largest time point, so the comparisons and std::min
        // calls below need no special case.
        endAt_ = options_.seconds ? start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(*options_.seconds))
                                  : Clock::time_point::max();
        std::string lastFailure;
        for (;;) {
            if (Clock::now() >= endAt_) {
                return 0;
            }
            std::error_code error;
            std::string detail;
            // The connection attempt may not outlast the run: with 400 ms left it gets 400 ms, not
            // 3 s. The lower bound of 1 ms below covers a remainder that rounds to zero or has
            // just passed.
            auto timeout = std::min<Clock::duration>(kConnectTimeout, endAt_ - Clock::now());
            UniqueFd fd = connectToRelay(
                options_.host, options_.port,
                std::max(std::chrono::duration_cast<std::chrono::milliseconds>(timeout), 1ms),
                error, detail);
            if (!fd) {
                std::string message =
                    error == std::errc::connection_refused
                        ? "nothing listens on " + address_ + " (is vantrel-relay running?)"
                        : "cannot connect to " + address_ + ": " +
                              (detail.empty() ? error.message() : detail);
                if (options_.once) {
                    notice(message);
                    return 1;
                }
                // The same failure is announced once, not every second; a different message is
                // shown again.
                if (message != lastFailure) {
                    notice(message + "; retrying every second");
                    lastFailure = message;
                }
                // False means a stop signal or the end time, and both are a normal end.
                if (!pause(kRetryInterval)) {
                    return 0;
                }
                continue;
            }
            // Cleared after a success, so that the same failure is announced again in a later
            // outage.
            lastFailure.clear();
            std::string reason;
            // stream() only borrows the descriptor; fd keeps it and closes it at the end of this
            // pass.
            StreamEnd end = stream(fd.get(), reason);
            if (end != StreamEnd::Closed) {
                return 0;
            }
            notice(reason);
            if (options_.once) {
                return 1;
            }
            if (!pause(kRetryInterval)) {
                return 0;
            }
        }
    }

    StreamEnd stream(int fd, std::string& reason) {
        std::error_code error;
        // Sent before anything is read, because the relay expects the configuration as the first
        // transmission.
        if (!writeAll(fd, configurationMessage(options_.raw), error)) {
            reason = "sending the configuration to " + address_ + " failed: " + error.message();
            return StreamEnd::Closed;
        }
        notice("connected to " + address_ + (options_.raw ? ", raw output on" : ""));
        // Bytes left from a connection cut in mid-record must not be joined to the first ones of
        // this connection.
        framer_.reset();
        state_.startConnection(Clock::now());
        auto nextDraw = Clock::now();
        for (;;) {
            auto now = Clock::now();
            // The tick comes before the drawing, so the screen shows the rate just measured.
            state_.tick(now);
            if (mode_ != Mode::Print && now >= nextDraw) {
                draw(now);
                // Counted from now rather than from the planned time, so a late draw is not
                // followed by a burst of catch-up draws.
                nextDraw = now + (mode_ == Mode::Screen ? kScreenInterval : kPlainInterval);
            }
            if (now >= endAt_) {
                return StreamEnd::Done;
            }
            // Print mode has no drawing to wake for, but still wakes each second to keep tick()
            // going.
            auto wake = std::min(endAt_, mode_ == Mode::Print ? now + 1s : nextDraw);
            pollfd fds[2] = {{fd, POLLIN, 0}, {signals_.get(), POLLIN, 0}};
            int n = ::poll(fds, 2, waitMs(wake));
            if (n < 0 && errno != EINTR) {
                reason = std::string("poll failed: ") + std::strerror(errno);
                return StreamEnd::Closed;
            }
            // A timeout or an interrupted poll goes back to the top, where the tick, the drawing
            // and the end time are handled.
            if (n <= 0) {
                continue;
            }
            if (fds[1].revents != 0) {
                bool resized = false;
                if (signals_.stopRequested(resized)) {
                    return StreamEnd::Stopped;
                }
                nextDraw = Clock::now(); // a resized terminal is drawn again at once
            }
            // Any event counts, not just POLLIN: poll also reports hang-ups and errors unasked,
            // and recv then tells which it was.
            if (fds[0].revents != 0) {
                StreamEnd end = StreamEnd::Closed;
                if (!receive(fd, reason, end)) {
                    return end;
                }
            }
        }
    }

    // Reads what is there; false with `end` set when the stream is over.
    bool receive(int fd, std::string& reason, StreamEnd& end) {
        // Reads until the socket is empty, which needs the non-blocking socket connectToRelay
        // returns; on a blocking one recv would hold up drawing and signals.
        for (;;) {
            ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), 0);
            if (n > 0) {
                framer_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
                // The flush stands first so that the record that reaches --count is still written
                // before the stream ends. If standard output is gone, the run stops instead of
                // reconnecting.
                if (!flushPrinted() || done_) {
                    end = done_ ? StreamEnd::Done : StreamEnd::Stopped;
                    return false;
                }
                continue;
            }
            if (n == 0) {
                reason = "the relay closed the connection";
                end = StreamEnd::Closed;
                return false;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            }
            reason = "connection to " + address_ + " lost: " + std::strerror(errno);
            end = StreamEnd::Closed;
            return false;
        }
    }

    void handlePiece(std::string_view piece, bool isObject) {
        if (done_) {
            return; // --count reached: the rest of this read is not shown
        }
        nlohmann::json record;
        if (isObject) {
            // With exceptions off, malformed text gives a discarded value, which isRelayRecord
            // rejects because it is no object.
            record = nlohmann::json::parse(piece, nullptr, false);
        }
        if (!isObject || !ReadingState::isRelayRecord(record, piece)) {
            // Looked at only after the record check has failed; the question is then dropped
            // before it could be counted as a bad line.
            if (piece == kKeepAliveQuestion) {
                return; // the relay's keep-alive question is no reading and no fault
            }
            state_.countBad();
            if (mode_ != Mode::Screen) {
                // Whatever holds the port wrote these bytes: escaped, they cannot drive the
                // terminal.
                std::cerr << "vantrel-monitor: bad line skipped: "
                          << escapeControlCharacters(piece.substr(0, 80))
                          << (piece.size() > 80 ? "..." : "") << std::endl;
            }
            return;
        }
        auto kind = state_.apply(record, Clock::now());
        if (mode_ == Mode::Print) {
            // The received text is kept as it came, not written out again from the parsed value,
            // and gathered so that one read needs one write.
            printed_.append(piece);
            printed_.push_back('\n');
        } else if (mode_ == Mode::Plain) {
            if (kind == ReadingState::Kind::Blink) {
                std::cout << "blink " << state_.lastBlinkStrength() << "\n";
            } else if (kind == ReadingState::Kind::HeadsetLost) {
                std::cout << "headset lost" << std::endl;
            }
        }
        // Records of every kind count, over all connections, but bad lines do not. The check
        // follows apply(), so the record that reaches the limit is still shown.
        if (options_.count && state_.records() >= *options_.count) {
            done_ = true;
        }
    }

    // Writes the records collected from one read; false when standard output is gone.
    bool flushPrinted() {
        // Outside print mode nothing is ever collected, and that is no failure.
        if (printed_.empty()) {
            return true;
        }
        std::error_code error;
        bool ok = writeAll(STDOUT_FILENO, printed_, error);
        printed_.clear();
        return ok;
    }

    // The terminal's width now (it may change while the monitor runs); 80 when unknown.
    static int terminalColumns() {
        winsize size{};
        // A terminal may report a width of 0 when it does not know its size, so that is treated as
        // unknown.
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            return size.ws_col;
        }
        return 80;
    }

    void draw(Clock::time_point now) {
        if (mode_ == Mode::Screen) {
            std::string title = "Vantrel Monitor  " + address_ +
                                (options_.raw ? "  (raw output on)" : "  (raw output off)");
            // A failed draw does not end the run; the next one simply tries again.
            std::error_code ignored;
            writeAll(STDOUT_FILENO,
                     view_.renderScreen(state_, title, status_, now, terminalColumns()), ignored);
        } else if (mode_ == Mode::Plain && state_.records() > 0) {
            std::cout << ScreenView::renderLine(state_) << std::endl;
        }
    }

    void notice(const std::string& message) {
        // Kept in every mode: the live screen shows it on each draw, and run() prints it after a
        // failure once that screen is gone.
        status_ = message;
        if (mode_ == Mode::Screen) {
            draw(Clock::now());
        } else {
            std::cerr << "vantrel-monitor: " << message << std::endl;
        }
    }

    // Waits `duration` (cut short by the end time); false when a signal asks to stop.
    bool pause(Clock::duration duration) {
        auto until = std::min(endAt_, Clock::now() + duration);
        for (;;) {
            auto now = Clock::now();
            if (now >= until) {
                // Also false when the end time cut the wait short. With 0.4 s left, a 1 s pause
                // ends at endAt_ and returns false, so the caller finishes instead of trying
                // again.
                return now < endAt_;
            }
            pollfd p{signals_.get(), POLLIN, 0};
            // On a timeout or an interruption the loop goes round and checks the time again, so
            // waking early does not shorten the pause.
            if (::poll(&p, 1, waitMs(until)) > 0) {
                bool resized = false;
                if (signals_.stopRequested(resized)) {
                    return false;
                }
                if (mode_ == Mode::Screen) {
                    draw(Clock::now());
                }
            }
        }
    }

    static int waitMs(Clock::time_point until) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and the callers would spin
        // through poll until the time came.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        // The lower bound matters because poll takes a negative timeout as forever. The upper
        // bound keeps a distant end time within int; callers loop, so an early wake does no harm.
        return static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }

    MonitorOptions options_;          // what the command line asked
    Mode mode_;                       // how readings are shown
    ScreenView view_;                 // draws the live screen
    RecordFramer framer_;             // cuts the stream into records
    ReadingState state_;              // what is known of the headset
    SignalFd signals_;                // Ctrl-C and friends
    std::vector<char> buffer_;        // one read's bytes
    std::string printed_;             // --print lines of the current read
    std::string address_;             // host:port for messages
    std::string status_ = "starting"; // the latest connection notice
    Clock::time_point endAt_{};       // --seconds deadline
    bool done_ = false;               // --count reached
};

} // namespace
} // namespace vantrel::monitor

int main(int argc, char** argv) {
    // Must run before any socket or signal descriptor is opened: a new descriptor takes the lowest
    // free number, so with 1 or 2 closed, program output would go into it.
    vantrel::openClosedStandardDescriptors();
    using namespace vantrel::monitor;
    std::vector<std::string> args(argv + 1, argv + argc);
    ParsedOptions parsed = parseMonitorOptions(args);
    if (!parsed.options) {
        std::cerr << vantrel::usageErrorText("vantrel-monitor", parsed.error);
        return vantrel::kExitUsage;
    }
    // Version is tested first, so it wins when both it and help are asked for.
    if (parsed.options->version) {
        std::cout << vantrel::versionText("vantrel-monitor");
        return vantrel::kExitSuccess;
    }
    if (parsed.options->help) {
        std::cout << monitorUsage();
        return 0;
    }
    Monitor monitor(*parsed.options);
    // The exit status is 0 after a limit or a stop signal, and 1 when a connection fails or ends
    // under --once.
    return monitor.run();
}
