/*
 * Runs the update check against real HTTP servers on the loopback interface and checks which alert
 * an answer leads to and which address is then opened. check() joins the update check to Qt's
 * transport, the URL opener and the desktop front-end, while a CannedHttpServer answers from its
 * own thread and keeps the request lines. Alerts, clicks and the opener's work are handled on the
 * test's thread, so waiting is done by pumping Qt's loop, not by blocking. A fake xdg-open records
 * the address instead of showing it. The last test leaves HTTP out: it follows one address from
 * the core's loop to the GUI thread and the result back, telling the threads apart by who wrote
 * the log lines.
 */
#include "platform/Log.h"
#include "program/Resources.h"
#include "ui/qt/QtFrontEnd.h"
#include "ui/qt/QtMainQueue.h"
#include "ui/qt/QtUpdateTransport.h"
#include "update/UpdateCheck.h"

#include <QAbstractButton>
#include <QMessageBox>

#include "CoreOnItsLoop.h"
#include "relayworld/TempDir.h"
#include "support/FakeXdgOpen.h"
#include "support/QtWait.h"
#include "support/Screenshot.h"
#include "support/ThreadSanitizer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace relay {
namespace {

using namespace std::chrono_literals;
using vantrel::test::pumpUntil;

/// A small HTTP/1.0 server on 127.0.0.1: each path answers with its canned pieces, written
/// with a pause between them so the client receives them in separate deliveries.
class CannedHttpServer {
public:
    using Pieces = std::vector<std::string>;

    explicit CannedHttpServer(std::map<std::string, Pieces> answers)
        : answers_(std::move(answers)), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The port stays 0 from the braces, so the system picks a free one; getsockname below
        // reads back which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the socket already listens: a client that connects before the first
        // accept waits in the backlog instead of being refused.
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // The thread is joined before the socket is closed, so serve() never polls a descriptor that
    // has been closed or given to something else. The stop is noticed after at most one 50 ms
    // poll, or once the answer being written is done.
    ~CannedHttpServer() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    /// The request lines received, in order.
    std::vector<std::string> requests() const {
        // The serving thread appends while the test reads; the copy made under the lock stays
        // valid after it is released.
        std::lock_guard guard(mutex_);
        return requests_;
    }

    // `extraHeaders` goes in as it is, so a header given there must end in its own "\r\n".
    // Content-Length is counted from the body: response(404, "not here") announces 8 bytes.
    static std::string response(int status, const std::string& body,
                                const std::string& extraHeaders = {}) {
        return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: text/plain\r\n" +
               extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

private:
    // Takes one connection at a time: a client is answered to the end and closed before the next
    // is accepted.
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit brings the loop back to look at the stop token; a blocking accept
            // would leave the destructor's join waiting for a client that never comes.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            std::string request;
            char buffer[4096];
            // The request may arrive in several reads, so it is gathered up to the blank line that
            // ends the headers. A client that hangs up earlier ends the loop too, and what it sent
            // is taken as the request.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string line = request.substr(0, request.find("\r\n"));
            {
                // Noted before anything is sent back: a client that has its answer is sure to find
                // its request in requests().
                std::lock_guard guard(mutex_);
                requests_.push_back(line);
            }
            // "GET /path HTTP/1.1": the fragment never reaches the server.
            const auto start = line.find(' ') + 1;
            // For "GET /a HTTP/1.1" start is 4 and the next space is at 6, so two characters are
            // taken: "/a".
            const std::string path = line.substr(start, line.find(' ', start) - start);
            const auto found = answers_.find(path);
            const Pieces pieces =
                found != answers_.end() ? found->second : Pieces{response(404, "not here")};
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                // The pause comes before every piece but the first, so an empty last piece sends
                // nothing and just keeps the connection open 150 ms longer.
                if (i > 0) {
                    std::this_thread::sleep_for(150ms);
                }
                std::size_t sent = 0;
                while (sent < pieces[i].size()) {
                    // send may take only part of a large piece, hence the loop. MSG_NOSIGNAL makes
                    // a client that has hung up an error return; the SIGPIPE sent otherwise would
                    // end the whole test program.
                    const ssize_t n = ::send(client, pieces[i].data() + sent,
                                             pieces[i].size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    sent += static_cast<std::size_t>(n);
                }
            }
            ::close(client);
        }
    }

    // Filled before the thread starts and not changed after, so serve() reads it without the lock;
    // the mutex guards requests_ alone.
    std::map<std::string, Pieces> answers_;
    int fd_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::jthread thread_;
};

using vantrel::test::FakeXdgOpen;

// The only path the servers below have an answer for: a check asking for another one gets the 404
// and fails its test.
constexpr const char* kVersionPath =
    "/updates/VantrelRelayForLinux/VantrelRelayForLinuxVersion.txt";

/// One check against `server` with local version 1.2.3: the alerts' informative keys.
struct Outcome {
    // Keys, not sentences, because check() hands the update check a localizer that returns the key
    // itself.
    std::vector<std::string> alerts;
    // What the fake xdg-open wrote: the address and a newline, or empty when it was not started.
    std::string opened;
};

/// Qt's network access runs HTTP on threads of its own, uninstrumented: under the thread
/// sanitizer their hand-overs look like races. The decisions are tested without them.
#define SKIP_UNDER_THREAD_SANITIZER()                                                              \
    if (vantrel::test::kThreadSanitizer) {                                                         \
        GTEST_SKIP() << "Qt's network threads are not instrumented";                               \
    }

/// The button of `box` titled `title`, or null.
QAbstractButton* buttonTitled(QMessageBox& box, const std::string& title) {
    for (QAbstractButton* button : box.buttons()) {
        if (button->text().toStdString() == title) {
            return button;
        }
    }
    return nullptr;
}

/// One check against `base` whose alerts the desktop front-end shows; an alert offering the
/// download gets `choice` clicked ("download" or "later").
Outcome check(const std::string& base, std::chrono::milliseconds timeout = 10s,
              const std::string& choice = "download") {
    // Declared first, so it is destroyed last and outlives the opener that may start it.
    FakeXdgOpen xdgOpen;
    QtUpdateTransport transport(timeout);
    // The buttons' actions run on the main queue, Qt's loop as in the program.
    QtMainQueue queue;
    queue.install();
    QtUrlOpener opener(queue);
    const Resources resources(VANTREL_RESOURCE_DIR);
    // No bus, and an hour's wait for a tray, longer than a check takes.
    QtFrontEnd front(resources, std::nullopt, std::chrono::hours(1));
    Outcome outcome;
    // The version found takes the place of %@: 1.2.4 gives vantrel-relay_1.2.4_amd64.deb.
    UpdateAddresses addresses{base, "https://support.example.org/", "VantrelRelayForLinux",
                              "vantrel-relay_%@_amd64.deb"};
    UpdateCheck updates({&transport, &opener,
                         [&](Alert alert) {
                             // Only the part before the first space is kept, so "has_update" is
                             // left without the versions behind it; a text with no space is kept
                             // whole. This has to come before the alert is moved from below.
                             outcome.alerts.push_back(
                                 alert.informativeText.substr(0, alert.informativeText.find(' ')));
                             front.showAlert(std::move(alert));
                         },
                         [](std::string_view key) {
                             // The one text given placeholders, set off by spaces so that the cut
                             // above finds the bare key.
                             return key == "has_update" ? std::string("has_update %1 %2")
                                                        : std::string(key);
                         },
                         "1.2.3", nullptr},
                        addresses);
    updates.checkUpdate();
    // Longer than the transport's default 10 s, so a check that times out still brings its alert
    // within the wait.
    EXPECT_TRUE(pumpUntil([&] { return !outcome.alerts.empty(); }, 30s));
    // A second alert from the same request would come within this.
    pumpUntil([] { return false; }, 400ms);
    if (!outcome.alerts.empty() && outcome.alerts[0] == "has_update") {
        EXPECT_EQ(xdgOpen.opened(), "") << "opened before the user chose";
        const auto open = front.openAlerts();
        EXPECT_EQ(open.size(), 1u);
        // EXPECT_EQ lets the function go on after a failure, so front() needs its own guard.
        if (!open.empty()) {
            QMessageBox& box = *open.front();
            vantrel::test::keepPicture(box, "update-alert");
            EXPECT_NE(buttonTitled(box, "later"), nullptr);
            if (QAbstractButton* button = buttonTitled(box, choice)) {
                button->click();
            } else {
                ADD_FAILURE() << "no button " << choice;
            }
        }
        EXPECT_TRUE(pumpUntil([&] { return front.openAlerts().empty(); }, 10s));
        if (choice == "download") {
            // The result is not checked here: if nothing is opened, the caller's comparison of
            // `opened` fails.
            pumpUntil([&] { return !xdgOpen.opened().empty(); }, 10s);
        } else {
            // The opener is a child process: a wrongly started one would have written by now.
            pumpUntil([] { return false; }, 400ms);
        }
    }
    outcome.opened = xdgOpen.opened();
    return outcome;
}

TEST(UpdateCheckOverHttp, EachAnswerOfTheServerGetsItsOneAlert) {
    SKIP_UNDER_THREAD_SANITIZER();
    using Pieces = CannedHttpServer::Pieces;
    const auto answer = [](int status, const std::string& body) {
        return Pieces{CannedHttpServer::response(status, body)};
    };
    // The error page carries a newer version, so the status has to count and not just the body.
    // The two deliveries hold "1.2" and ".4\n", 3 + 3 of the 6 bytes announced: only the joined
    // text 1.2.4 is newer than 1.2.3. The ten megabytes are all digits, so no foreign character
    // gives them away.
    const struct {
        const char* name;
        Pieces pieces;
        const char* alert;
    } cases[] = {
        {"newer", answer(200, "1.2.4\n"), "has_update"},
        {"same", answer(200, "1.2.3\n"), "no_update"},
        {"older", answer(200, "1.1.9"), "no_update"},
        {"error page", answer(404, "1.2.4"), "updateCheckFailed"},
        {"not a version", answer(200, "<html><body>Maintenance</body></html>"),
         "updateCheckFailed"},
        {"two deliveries", Pieces{"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\n1.2", ".4\n", ""},
         "has_update"},
        {"ten megabytes", answer(200, std::string(10 * 1024 * 1024, '9')), "updateCheckFailed"},
    };
    for (const auto& c : cases) {
        CannedHttpServer server({{kVersionPath, c.pieces}});
        const auto outcome = check(server.base());
        EXPECT_EQ(outcome.alerts, std::vector<std::string>{c.alert}) << c.name;
        // Exactly one request, with no retry; ASSERT, because the next line indexes the first.
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        // rfind from position 0 can match only at the start, which makes it a prefix test; the
        // HTTP version is left open.
        EXPECT_EQ(server.requests()[0].rfind(std::string("GET ") + kVersionPath + " HTTP/", 0), 0u)
            << server.requests()[0];
        if (std::string(c.alert) == "has_update") {
            EXPECT_EQ(outcome.opened, server.base() + "/updates/VantrelRelayForLinux/1.2.4/"
                                                      "vantrel-relay_1.2.4_amd64.deb\n")
                << c.name;
        } else {
            EXPECT_EQ(outcome.opened, "") << c.name;
        }
    }
}

TEST(UpdateCheckOverHttp, ARedirectToAnotherHostIsNotFollowed) {
    SKIP_UNDER_THREAD_SANITIZER();
    // Offers 9.9.9, newer than the local 1.2.3: following the redirect would show both as a
    // has_update alert and as a request received here.
    CannedHttpServer elsewhere({{kVersionPath, {CannedHttpServer::response(200, "9.9.9")}}});
    // Another host name for this machine: the redirect leaves the update server.
    const std::string target =
        "http://localhost:" + std::to_string(elsewhere.port()) + kVersionPath;
    CannedHttpServer server(
        {{kVersionPath, {CannedHttpServer::response(302, "", "Location: " + target + "\r\n")}}});
    const auto outcome = check(server.base());
    EXPECT_EQ(outcome.alerts, std::vector<std::string>{"updateCheckFailed"});
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(outcome.opened, "");
}

TEST(UpdateCheckOverHttp, LaterOpensNothing) {
    SKIP_UNDER_THREAD_SANITIZER();
    CannedHttpServer server({{kVersionPath, {CannedHttpServer::response(200, "1.3.0")}}});
    const auto outcome = check(server.base(), 10s, "later");
    EXPECT_EQ(outcome.alerts, std::vector<std::string>{"has_update"});
    EXPECT_EQ(outcome.opened, "");
}

// A server that takes the connection and never answers: the check says it timed out.
TEST(UpdateCheckOverHttp, AServerThatNeverAnswersIsATimedOutCheck) {
    SKIP_UNDER_THREAD_SANITIZER();
    // Listens but never accepts: the system completes the connection from the backlog, so the
    // client gets through and then waits for an answer.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    // A 300 ms limit instead of the default 10 s keeps the test short.
    const auto outcome =
        check("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), 300ms);
    ::close(silent);
    EXPECT_EQ(outcome.alerts, std::vector<std::string>{"updateCheckTimedOut"});
}

TEST(UpdateCheckOverHttp, NoServerAtAllIsAFailedCheck) {
    SKIP_UNDER_THREAD_SANITIZER();
    std::uint16_t port = 0;
    {
        // A server started and destroyed at once yields a port that was free a moment ago and on
        // which nothing listens any more, so the connection is refused.
        CannedHttpServer closed({});
        port = closed.port();
    }
    const auto outcome = check("http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(outcome.alerts, std::vector<std::string>{"updateCheckFailed"});
}

// The core asks on its loop; the address is opened on the GUI thread, by the desktop's
// services or else xdg-open, and whether anything could be started goes back to the core,
// which names the address in the log only when nothing could.
TEST(QtUrlOpener, OpensOnTheGuiThreadAndTellsTheCoreWhetherItCould) {
    const std::string page = "https://support.example.org/";
    for (const bool xdgOpenThere : {true, false}) {
        SCOPED_TRACE(xdgOpenThere ? "xdg-open there" : "no xdg-open");
        std::optional<FakeXdgOpen> xdgOpen;
        vantrel::relayworld::TempDir emptyPath;
        // Copied, since setenv below may invalidate what getenv returned; the null check is there
        // because a std::string cannot be built from null.
        const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        if (xdgOpenThere) {
            xdgOpen.emplace();
        } else {
            ::setenv("PATH", emptyPath.path().c_str(), 1);
        }
        struct Line {
            std::string text;
            std::thread::id thread;
        };
        // The core's thread and the GUI thread both log, so the sink and the search below share
        // this lock.
        std::mutex mutex;
        std::vector<Line> lines;
        auto previousSink = vantrel::setLogSink([&](std::string_view line) {
            std::lock_guard guard(mutex);
            lines.push_back({std::string(line), std::this_thread::get_id()});
        });
        const auto lineWith = [&](const std::string& part) -> std::optional<Line> {
            std::lock_guard guard(mutex);
            for (const Line& line : lines) {
                if (line.text.find(part) != std::string::npos) {
                    return line;
                }
            }
            return std::nullopt;
        };
        {
            // The inner block ends the core, the queue and the opener while the sink is still in
            // place, so what they log on the way out is still caught.
            test::CoreOnItsLoop core;
            QtMainQueue guiQueue;
            QtUrlOpener opener(guiQueue);
            UpdateAddresses addresses{"https://u.example.org", page, "F", "v_%@.zip"};
            // No transport is given: linkSite() is the only call made, and it fetches nothing.
            UpdateCheck updates({nullptr, &opener, [](Alert) {},
                                 [](std::string_view key) { return std::string(key); }, "1.2.3",
                                 nullptr},
                                addresses);
            core.onLoop([&] { updates.linkSite(); });
            const std::string told = "Open " + page + " in your browser";
            if (xdgOpenThere) {
                EXPECT_TRUE(pumpUntil([&] { return !xdgOpen->opened().empty(); }));
                EXPECT_EQ(xdgOpen->opened(), page + "\n");
                // Its answer went from the GUI to the core before this.
                ASSERT_TRUE(test::passedThrough(guiQueue, core.mainQueue));
                EXPECT_FALSE(lineWith(told));
            } else {
                // ASSERT, because the line is dereferenced below; pumping also lets the GUI side
                // run, without which the core would get no answer.
                ASSERT_TRUE(pumpUntil([&] { return lineWith(told).has_value(); }));
                const auto fallback = lineWith("Could not start xdg-open");
                ASSERT_TRUE(fallback);
                EXPECT_EQ(fallback->thread, std::this_thread::get_id()) << "not the GUI thread";
                EXPECT_EQ(lineWith(told)->thread, core.loopThread()) << "not the core's";
            }
        }
        // Put back before `lines` and `mutex` go out of scope, since the sink refers to both.
        vantrel::setLogSink(std::move(previousSink));
        ::setenv("PATH", path.c_str(), 1);
    }
}

} // namespace
} // namespace relay
