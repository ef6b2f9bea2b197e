/*
 * Runs the bridge on one thread: a poll loop waits on the signal descriptor, the eventfd raised by
 * the broker link, and the relay socket. Bytes from the relay pass through the framer into the
 * core, which batches and queues them; flush() then takes the queue's front and publishes it
 * through the link. Each turn handles signals first, then receipts, the broker's state, relay
 * input and a due reconnect, and only then ticks the core and flushes, so readings taken in a turn
 * can leave in the same turn. The link's callback touches nothing but the eventfd, so the core is
 * used from the loop alone.
 */
#include "Bridge.h"

#include "relayclient/RelayClient.h"

#include "platform/ExitStatus.h"
#include "platform/Log.h"
#include "platform/NumberFormat.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRelayConnectTimeout = 3s;
// Waits double from here to the cap: 500 ms, 1 s, 2 s, 4 s, then 5 s, before the random spread.
constexpr auto kRelayFirstRetry = 500ms;
constexpr auto kRelayRetryCap = 5s;
constexpr auto kLastWordsTimeout = 2s;

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A host containing a colon is taken as an IPv6 literal and bracketed, so that the port stays
// distinguishable: "::1" with port 9000 gives "[::1]:9000".
std::string endpointName(const Endpoint& endpoint) {
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    return (v6 ? "[" : "") + endpoint.host + (v6 ? "]" : "") + ":" + formatInt(endpoint.port);
}

// The signals a daemon may be sent arrive on a descriptor; blocked in every thread started
// afterwards, so none of them ends the bridge by its default action.
UniqueFd blockSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
        sigaddset(&set, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a socket whose peer has closed must come back as an error, which dropRelay() can
    // handle, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Non-blocking, because stopSignalled() reads until nothing is left and would otherwise hang
    // on the last read.
    return UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

BrokerLink::Settings linkSettings(const BridgeOptions& o, std::optional<Credentials> credentials) {
    BrokerLink::Settings s;
    s.broker = o.broker;
    s.tls = o.tls;
    if (o.cafile) {
        s.cafile = o.cafile->string();
    }
    s.clientId = o.clientId;
    s.credentials = std::move(credentials);
    // The same topic that flush() publishes the status on, so a bridge that vanishes without a
    // goodbye is announced as offline where its status was announced before.
    s.willTopic = o.topic + "/status";
    s.willPayload = std::string(statusText(BridgeStatus::Offline));
    s.keepAlive = std::chrono::seconds(o.keepAliveSeconds);
    return s;
}

CoreSettings coreSettings(const BridgeOptions& o) {
    CoreSettings s;
    s.batch = std::chrono::milliseconds(o.batchMs);
    s.backlog = std::chrono::seconds(o.backlogSeconds);
    return s;
}

} // namespace

// The initialisers depend on the order of the members in the class. options_ comes first because
// the others read it, and signals_ comes before link_ so that a thread of the link inherits the
// blocked mask. brokerEvents_ precedes link_ as well: the callback holds its raw descriptor, and
// reverse destruction closes that descriptor only after the link is gone.
Bridge::Bridge(BridgeOptions options, std::optional<Credentials> credentials)
    : options_(std::move(options)), relayName_(endpointName(options_.relay)),
      signals_(blockSignals()), brokerEvents_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      core_(coreSettings(options_)), framer_([this](std::string_view piece, bool isObject) {
          core_.piece(piece, isObject, readAt_, wallMs());
      }),
      link_(linkSettings(options_, std::move(credentials)),
            [fd = brokerEvents_.get()] {
                // An eventfd takes exactly eight bytes and adds them to its counter. The result
                // can be ignored: a write fails for a full counter only when the descriptor is
                // already readable, so the loop wakes anyway.
                const std::uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
            }),
      relayBackoff_(kRelayFirstRetry, kRelayRetryCap), buffer_(64 * 1024),
      rawTopic_(options_.topic + "/raw"), blinkTopic_(options_.topic + "/blink"),
      dataTopic_(options_.topic + "/data"), statusTopic_(options_.topic + "/status") {}

const std::string& Bridge::topicOf(Outgoing::Kind kind) const {
    switch (kind) {
    case Outgoing::Kind::Raw:
        return rawTopic_;
    case Outgoing::Kind::Blink:
        return blinkTopic_;
    case Outgoing::Kind::Data:
        break;
    }
    return dataTopic_;
}

// The link starts before the first relay attempt, so a link that cannot start ends the program
// before any reading is taken. A relay that does not answer is no such failure; connectRelay()
// schedules another try.
int Bridge::run() {
    if (!signals_ || !brokerEvents_) {
        log(LogLevel::Error,
            std::string("cannot set up the event descriptors: ") + std::strerror(errno));
        return 1;
    }
    std::string error;
    if (!link_.start(error)) {
        log(LogLevel::Error, error);
        return kExitFailure;
    }
    log("publishing the relay at " + relayName_ + " under " + options_.topic + "/");
    connectRelay(Clock::now());
    for (;;) {
        const auto now = Clock::now();
        // poll skips an entry with a negative descriptor and leaves its revents at zero, so the
        // array keeps its shape while no relay is connected.
        pollfd fds[3] = {{signals_.get(), POLLIN, 0},
                         {brokerEvents_.get(), POLLIN, 0},
                         {relay_ ? relay_.get() : -1, POLLIN, 0}};
        const int n = ::poll(fds, 3, waitMs(now));
        if (n < 0 && errno != EINTR) {
            log(LogLevel::Error, std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        // Taken again after the sleep: with the time from before poll, deadlines reached meanwhile
        // would look as if they were still ahead, and readings would be stamped too early.
        const auto woke = Clock::now();
        if (n > 0 && fds[0].revents != 0 && stopSignalled()) {
            break;
        }
        // Reading sets the counter back to zero; left alone, it would make every later poll return
        // at once. It is drained before the link's state is looked at, so a change that comes
        // after the look raises it again and wakes the next turn.
        if (n > 0 && fds[1].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(brokerEvents_.get(), &count, sizeof count);
        }
        // Receipts before the connection's number: those of a connection that just ended
        // still count.
        for (const auto& receipt : link_.takeReceipts()) {
            core_.acknowledged(receipt.session, receipt.mid);
        }
        noticeBroker(woke);
        // Any event counts, not just POLLIN: a hang-up or socket error is found by the recv in
        // readRelay().
        if (n > 0 && fds[2].revents != 0) {
            readRelay(woke);
        }
        if (!relay_ && relayRetryAt_ && woke >= *relayRetryAt_) {
            connectRelay(woke);
        }
        core_.tick(woke);
        flush();
    }
    finish();
    return kExitSuccess;
}

// Drains the descriptor until a read comes up short, and returns at the first stop signal. SIGINT,
// SIGTERM and SIGHUP all reach the last branch.
bool Bridge::stopSignalled() {
    signalfd_siginfo info{};
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal = static_cast<int>(info.ssi_signo);
        if (signal == SIGUSR1) {
            logSummary();
        } else if (signal == SIGUSR2 || signal == SIGALRM) {
            logDebug(std::string("ignoring ") + ::strsignal(signal));
        } else {
            log(std::string("stopping on ") + ::strsignal(signal));
            return true;
        }
    }
    return false;
}

// Called from the loop and not from a signal handler, so it may allocate and log like any other
// code.
void Bridge::logSummary() const {
    const auto& c = core_.counters();
    log("relay " + relayName_ + (relay_ ? ": connected" : ": not connected") + "; broker " +
        (brokerUp_ ? "connected" : "away") + " (" + formatInt(brokerSessions_) +
        (brokerSessions_ == 1 ? " connection" : " connections") + "); status " +
        std::string(statusText(core_.status())) + "; read " + readingsText(c.samples, c.records) +
        "; published " + readingsText(c.publishedSamples, c.publishedRecords) +
        "; waiting for the broker " +
        readingsText(core_.backlogSamples() + core_.unconfirmedSamples(),
                     core_.unconfirmedRecords()) +
        "; dropped " + readingsText(c.droppedSamples, c.droppedRecords));
}

// The timeout for poll: the earlier of the core's deadline and the relay retry, or -1 to sleep
// until a descriptor is ready when neither exists. A wait of 2.3 ms becomes 3. The cap of a minute
// keeps the value within an int; waking there with nothing due just computes the wait anew.
int Bridge::waitMs(TimePoint now) const {
    std::optional<TimePoint> next = core_.nextDeadline();
    if (!relay_ && relayRetryAt_) {
        next = next ? std::min(*next, *relayRetryAt_) : *relayRetryAt_;
    }
    if (!next) {
        return -1;
    }
    if (*next <= now) {
        return 0;
    }
    // Rounded up: waking a little early would only mean one more turn with nothing due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return static_cast<int>(std::min<long long>(wait.count(), 60'000));
}

// Counts as connected only once the configuration message is written too; a failure of either step
// goes through dropRelay(), which sets the next retry. It runs on the loop's thread, so nothing
// else is served until it returns.
void Bridge::connectRelay(TimePoint now) {
    // Cleared first, so that a retry time exists only while the relay is away.
    relayRetryAt_.reset();
    std::error_code error;
    std::string detail;
    UniqueFd fd = relayclient::connectToRelay(options_.relay.host, options_.relay.port,
                                              kRelayConnectTimeout, error, detail);
    if (fd) {
        if (!relayclient::writeAll(fd.get(), relayclient::configurationMessage(true), error)) {
            fd.reset();
            detail = "sending the configuration failed: " + error.message();
        }
    }
    if (!fd) {
        const std::string why = error == std::errc::connection_refused
                                    ? "nothing listens there (is vantrel-relay running?)"
                                    : (detail.empty() ? error.message() : detail);
        dropRelay(now, why);
        return;
    }
    relay_ = std::move(fd);
    relayBackoff_.reset();
    // Forgotten on success, so that a later loss for the same reason is logged again.
    lastRelayFailure_.clear();
    // Half a record left from the previous connection must not be joined to the first bytes of
    // this one.
    framer_.reset();
    log("connected to the relay at " + relayName_ + ", raw output on");
    core_.relayConnected(now);
}

// Serves both a lost connection and a failed attempt. On repeated failures the core is already
// without a relay, so telling it again changes no status.
void Bridge::dropRelay(TimePoint now, const std::string& why) {
    relay_.reset();
    core_.relayLost(now);
    const auto wait = relayBackoff_.next();
    relayRetryAt_ = now + wait;
    // A relay that stays away is said once, not at every attempt.
    if (why != lastRelayFailure_) {
        log(LogLevel::Warning,
            "relay " + relayName_ + ": " + why + "; trying again until it answers");
        lastRelayFailure_ = why;
    }
}

void Bridge::readRelay(TimePoint now) {
    // The framer's callback has no time parameter, so it picks up the arrival time from this
    // member; it must be set before feed().
    readAt_ = now;
    for (;;) {
        const ssize_t n = ::recv(relay_.get(), buffer_.data(), buffer_.size(), 0);
        if (n > 0) {
            framer_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
            if (static_cast<std::size_t>(n) < buffer_.size()) {
                return; // the rest, if any, wakes the next poll
            }
            // A completely filled buffer may mean that more is waiting, so read again.
            continue;
        }
        if (n == 0) {
            dropRelay(now, "the relay closed the connection");
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            dropRelay(now, std::string("the connection was lost: ") + std::strerror(errno));
        }
        return;
    }
}

// Compares the link's state with what the loop saw last. The connection number matters as well: if
// the broker goes and returns between two turns, connected() is true both times, but the number
// moved, say from 3 to 4, and the messages not confirmed on 3 have to go out again.
void Bridge::noticeBroker(TimePoint now) {
    const bool up = link_.connected();
    const std::uint64_t sessions = link_.sessions();
    if (up && (!brokerUp_ || sessions != brokerSessions_)) {
        core_.brokerConnected(now, sessions);
    } else if (!up && brokerUp_) {
        core_.brokerLost(now);
        log(LogLevel::Warning, "the broker is away; keeping up to " +
                                   formatInt(options_.backlogSeconds) + " s of readings");
    }
    brokerUp_ = up;
    brokerSessions_ = sessions;
}

// Sends the status first, so that subscribers learn of a change before the readings behind it,
// then the queue for as long as the core offers messages. When the link is not connected, the
// message stays at the front for a later turn.
void Bridge::flush() {
    if (!brokerUp_) {
        return;
    }
    if (core_.statusPending()) {
        const auto sent =
            link_.publish(statusTopic_, statusText(core_.status()), 1, /*retain=*/true);
        if (sent == BrokerLink::Sent::NotConnected) {
            return;
        }
        core_.statusSent();
    }
    while (core_.hasOutgoing()) {
        const Outgoing& next = core_.front();
        const int qos = next.kind == Outgoing::Kind::Raw ? options_.rawQos : 1;
        BrokerLink::Receipt handed;
        const auto sent =
            link_.publish(topicOf(next.kind), core_.frontPayload(), qos, false, &handed);
        if (sent == BrokerLink::Sent::NotConnected) {
            return;
        }
        // A refused message is taken out and counted as dropped; left at the front, it would hold
        // up everything behind it.
        if (sent == BrokerLink::Sent::Refused) {
            core_.refused();
        } else if (qos == 0) {
            // QoS 0 brings no receipt, so the message counts as published as soon as it is handed
            // over.
            core_.pop();
        } else {
            core_.sent(handed.session, handed.mid);
            // The message now bears a number the core does not yet hold as current, so the core
            // would offer it as one to resend, and this loop would send it again.
            if (handed.session != brokerSessions_) {
                return; // a connection newer than the one noticed: the next turn takes it up
            }
        }
    }
}

// The order matters: close the last batch, flush, then say offline and wait up to two seconds for
// receipts. Only after those are credited is the remainder written off, so the final log line
// accounts for every sample as published or dropped.
void Bridge::finish() {
    const auto now = Clock::now();
    relay_.reset();
    core_.closeBatchNow(now); // the samples read so far still go out
    noticeBroker(now);
    flush();
    link_.finish(statusTopic_, statusText(BridgeStatus::Offline), kLastWordsTimeout);
    // The last status's receipt follows those of everything sent before it.
    for (const auto& receipt : link_.takeReceipts()) {
        core_.acknowledged(receipt.session, receipt.mid);
    }
    core_.abandonUnconfirmed();
    const auto& c = core_.counters();
    log("read " + readingsText(c.samples, c.records) + "; dropped " +
        readingsText(c.droppedSamples, c.droppedRecords));
}

} // namespace vantrel::mqtt
