#include "server/TcpPortSockets.h"

#include "platform/EventLoop.h"
#include "platform/UniqueFd.h"

#include <asio/post.hpp>

#include <charconv>
#include <cstring>
#include <fstream>
#include <future>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>

namespace relay {

namespace {

/// NLMSG_OK without its comparison of a signed length with the unsigned message length.
bool messageFits(const nlmsghdr* h, int length) {
    return length >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= static_cast<unsigned>(length);
}

/// The inet_diag filter "source port is P or destination port is P", which the kernel runs
/// over each socket, answering only for those it accepts. A test that holds goes on `yes`
/// bytes, one that fails `no` bytes; landing exactly at the end accepts, past it rejects.
struct PortFilter {
    inet_diag_bc_op sourceTest;      ///< on a match to the jump, else to destinationTest
    inet_diag_bc_op sourcePort;      ///< the port the test compares
    inet_diag_bc_op acceptJump;      ///< to the end
    inet_diag_bc_op destinationTest; ///< on a match to the end, else past it
    inet_diag_bc_op destinationPort; ///< the port the test compares
};

PortFilter portFilter(std::uint16_t port) {
    constexpr unsigned char op = sizeof(inet_diag_bc_op);
    PortFilter f{};
    f.sourceTest = {INET_DIAG_BC_S_EQ, 2 * op, 3 * op};
    f.sourcePort = {0, 0, port};
    f.acceptJump = {INET_DIAG_BC_JMP, op, 3 * op};
    f.destinationTest = {INET_DIAG_BC_D_EQ, 2 * op, 3 * op};
    f.destinationPort = {0, 0, port};
    return f;
}

/// A dump question about the TCP sockets of one port: inet_diag's `Request` with the port
/// filter as its attribute. inet_diag_req_v2 asks for the sockets of one family
/// (SOCK_DIAG_BY_FAMILY); inet_diag_req is the first form (TCPDIAG_GETSOCK), whose dump covers
/// IPv4 and IPv6 in one walk of the kernel's connection table: the walk over every bucket of
/// the table, however few sockets it holds, is most of what a question costs.
template <class Request> struct PortQuestion {
    nlmsghdr header;
    Request request;
    rtattr filterAttribute;
    PortFilter filter;
};

vantrel::UniqueFd openSocketDiagnostics(int flags = 0) {
    return vantrel::UniqueFd(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | flags, NETLINK_SOCK_DIAG));
}

struct OwnerRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

void copyAddress(const TcpEndpoint& end, __be32 (&words)[4]) {
    std::memcpy(words, end.address.data(), end.family == AF_INET6 ? 16 : 4);
}

/// What one read of a dump's answer came to.
enum class DumpPart { More, Done, Failed };

/// Collects the sockets of the answer to question `sequence` from the `length` bytes read into
/// `buffer`, whose messages are of `answerType`; with Failed, `error` says why. Messages of
/// other questions (one abandoned earlier) are skipped.
DumpPart collectDumpPart(const char* buffer, int length, std::uint32_t sequence,
                         std::uint16_t answerType, std::vector<TcpPortSocket>& sockets,
                         std::error_code& error) {
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); messageFits(h, length);
         h = NLMSG_NEXT(h, length)) {
        if (h->nlmsg_seq != sequence) {
            continue;
        }
        if (h->nlmsg_type == NLMSG_DONE) {
            return DumpPart::Done;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            error = {failure->error < 0 ? -failure->error : EPROTO, std::system_category()};
            return DumpPart::Failed;
        }
        if (h->nlmsg_type != answerType || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        TcpPortSocket s;
        s.family = d->idiag_family;
        std::memcpy(s.local.data(), d->id.idiag_src, sizeof d->id.idiag_src);
        std::memcpy(s.remote.data(), d->id.idiag_dst, sizeof d->id.idiag_dst);
        s.localPort = ntohs(d->id.idiag_sport);
        s.remotePort = ntohs(d->id.idiag_dport);
        s.state = d->idiag_state;
        s.uid = d->idiag_uid;
        s.inode = d->idiag_inode;
        sockets.push_back(s);
    }
    return DumpPart::More;
}

/// Room for one read of a dump's answer: the kernel fills what the reader offers.
constexpr std::size_t kDumpBuffer = 32 * 1024;

/// Sends `message` to the kernel; an error when it was not taken.
template <class Message> std::error_code sendToKernel(int socketFd, Message& message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec part{&message, sizeof message};
    msghdr out{};
    out.msg_name = &kernel;
    out.msg_namelen = sizeof kernel;
    out.msg_iov = &part;
    out.msg_iovlen = 1;
    if (::sendmsg(socketFd, &out, MSG_DONTWAIT) < 0) {
        return {errno, std::system_category()};
    }
    return {};
}

/// Sends `message` to the kernel and collects the sockets of the dump it answers with, whose
/// messages are of `answerType`.
template <class Message>
std::error_code askForDump(int socketFd, Message& message, std::uint16_t answerType,
                           std::vector<TcpPortSocket>& sockets) {
    if (auto error = sendToKernel(socketFd, message)) {
        return error;
    }
    alignas(nlmsghdr) char buffer[kDumpBuffer];
    for (;;) {
        const ssize_t n = ::recv(socketFd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {errno, std::system_category()};
        }
        std::error_code error;
        switch (collectDumpPart(buffer, static_cast<int>(n), message.header.nlmsg_seq, answerType,
                                sockets, error)) {
        case DumpPart::Done:
            return {};
        case DumpPart::Failed:
            return error;
        case DumpPart::More:
            break;
        }
    }
}

/// The question `type` with `request`, numbered `sequence`, for the sockets of `port`.
template <class Request>
PortQuestion<Request> portQuestion(std::uint16_t type, const Request& request, std::uint16_t port,
                                   std::uint32_t sequence) {
    PortQuestion<Request> message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request = request;
    message.filterAttribute.rta_type = INET_DIAG_REQ_BYTECODE;
    message.filterAttribute.rta_len = RTA_LENGTH(sizeof(PortFilter));
    message.filter = portFilter(port);
    return message;
}

PortQuestion<inet_diag_req_v2> oneFamilyQuestion(std::uint8_t family, std::uint16_t port,
                                                 std::uint32_t states, std::uint32_t sequence) {
    inet_diag_req_v2 request{};
    request.sdiag_family = family;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = states;
    return portQuestion(SOCK_DIAG_BY_FAMILY, request, port, sequence);
}

PortQuestion<inet_diag_req> bothFamiliesQuestion(std::uint16_t port, std::uint32_t states,
                                                 std::uint32_t sequence) {
    inet_diag_req request{};
    request.idiag_family = AF_INET; // not looked at: the dump takes every family
    request.idiag_states = states;
    return portQuestion(TCPDIAG_GETSOCK, request, port, sequence);
}

std::error_code askOneFamily(int socketFd, std::uint8_t family, std::uint16_t port,
                             std::uint32_t states, std::vector<TcpPortSocket>& sockets) {
    auto message = oneFamilyQuestion(family, port, states, family);
    return askForDump(socketFd, message, SOCK_DIAG_BY_FAMILY, sockets);
}

std::error_code askBothFamilies(int socketFd, std::uint16_t port, std::uint32_t states,
                                std::vector<TcpPortSocket>& sockets) {
    auto message = bothFamiliesQuestion(port, states, 1);
    return askForDump(socketFd, message, TCPDIAG_GETSOCK, sockets);
}

/// The next white-space separated field of `line` from `pos`.
std::string_view tableField(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
        ++pos;
    }
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') {
        ++pos;
    }
    return line.substr(start, pos - start);
}

template <class T> bool parseHex(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

/// "ADDRESS:PORT" of a table: the address as the kernel's words in hex (each 32-bit word in
/// the machine's order, so the bytes of a word print reversed on little-endian machines).
bool parseEndpoint(std::string_view field, std::size_t addressBytes,
                   std::array<std::uint8_t, 16>& address, std::uint16_t& port) {
    const auto colon = field.rfind(':');
    if (colon != addressBytes * 2 || field.size() - colon - 1 != 4 ||
        !parseHex(field.substr(colon + 1), port)) {
        return false;
    }
    for (std::size_t word = 0; word < addressBytes / 4; ++word) {
        std::uint32_t value = 0;
        if (!parseHex(field.substr(word * 8, 8), value)) {
            return false;
        }
        std::memcpy(address.data() + word * 4, &value, 4);
    }
    return true;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) {
        text << in.rdbuf();
    }
    return std::move(text).str();
}

const std::string kTcpTable = "/proc/net/tcp";
const std::string kTcp6Table = "/proc/net/tcp6";

std::vector<TcpPortSocket> gatherOpenConnections(std::uint16_t port) {
    std::vector<TcpPortSocket> sockets;
    if (!askKernelForTcpSockets(port, kOpenConnectionStates, sockets)) {
        return sockets;
    }
    return readTcpTables(kTcpTable, kTcp6Table, port, kOpenConnectionStates);
}

} // namespace

std::error_code askKernelForTcpSockets(std::uint16_t port, std::uint32_t states,
                                       std::vector<TcpPortSocket>& sockets, KernelWalks walks) {
    const auto fd = openSocketDiagnostics();
    if (!fd) {
        return {errno, std::system_category()};
    }
    std::vector<TcpPortSocket> found;
    if (walks == KernelWalks::One && !askBothFamilies(fd.get(), port, states, found)) {
        sockets = std::move(found);
        return {};
    }
    // A kernel without the first form of the question (or one that refuses it) is asked
    // family by family.
    found.clear();
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        if (auto error = askOneFamily(fd.get(), family, port, states, found)) {
            return error;
        }
    }
    sockets = std::move(found);
    return {};
}

std::vector<TcpPortSocket> parseTcpTable(std::string_view table, int family, std::uint16_t port,
                                         std::uint32_t states) {
    const std::size_t addressBytes = family == AF_INET6 ? 16 : 4;
    std::vector<TcpPortSocket> sockets;
    std::size_t lineStart = 0;
    while (lineStart < table.size()) {
        auto lineEnd = table.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = table.size();
        }
        const std::string_view line = table.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        // "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ..."; the header's
        // first field has no trailing colon.
        std::size_t pos = 0;
        const auto slot = tableField(line, pos);
        if (slot.size() < 2 || slot.back() != ':') {
            continue;
        }
        TcpPortSocket s;
        s.family = family;
        unsigned state = 0;
        if (!parseEndpoint(tableField(line, pos), addressBytes, s.local, s.localPort) ||
            !parseEndpoint(tableField(line, pos), addressBytes, s.remote, s.remotePort) ||
            !parseHex(tableField(line, pos), state) || state > 31) {
            continue;
        }
        s.state = static_cast<std::uint8_t>(state);
        if ((states & (1u << state)) == 0 || (s.localPort != port && s.remotePort != port)) {
            continue;
        }
        for (int skip = 0; skip < 3; ++skip) {
            tableField(line, pos);
        }
        const auto uid = tableField(line, pos);
        std::from_chars(uid.data(), uid.data() + uid.size(), s.uid);
        tableField(line, pos);
        const auto inode = tableField(line, pos);
        std::from_chars(inode.data(), inode.data() + inode.size(), s.inode);
        sockets.push_back(s);
    }
    return sockets;
}

std::vector<TcpPortSocket> readTcpTables(const std::string& tcpPath, const std::string& tcp6Path,
                                         std::uint16_t port, std::uint32_t states) {
    auto sockets = parseTcpTable(readWholeFile(tcpPath), AF_INET, port, states);
    const auto v6 = parseTcpTable(readWholeFile(tcp6Path), AF_INET6, port, states);
    sockets.insert(sockets.end(), v6.begin(), v6.end());
    return sockets;
}

std::vector<TcpPortSocket> openConnectionsOfPort(std::uint16_t port) {
    return gatherOpenConnections(port);
}

TcpEndpoint tcpEndpointOf(const sockaddr& address) {
    TcpEndpoint end;
    if (address.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        end.family = AF_INET;
        std::memcpy(end.address.data(), &in.sin_addr, 4);
        end.port = ntohs(in.sin_port);
    } else if (address.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        end.port = ntohs(in6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            end.family = AF_INET;
            std::memcpy(end.address.data(), in6.sin6_addr.s6_addr + 12, 4);
        } else {
            end.family = AF_INET6;
            std::memcpy(end.address.data(), &in6.sin6_addr, 16);
        }
    }
    return end;
}

SocketOwnerQuery::SocketOwnerQuery() : fd_(openSocketDiagnostics()) {}

std::error_code SocketOwnerQuery::ask(const TcpEndpoint& local, const TcpEndpoint& remote,
                                      std::optional<uid_t>& owner) {
    owner.reset();
    if (!fd_) {
        fd_ = openSocketDiagnostics();
        if (!fd_) {
            return {errno, std::system_category()};
        }
    }
    OwnerRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No dump: the kernel looks the socket up by its two ends, as it does for a packet.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = static_cast<std::uint8_t>(local.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local.port);
    message.request.id.idiag_dport = htons(remote.port);
    copyAddress(local, message.request.id.idiag_src);
    copyAddress(remote, message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return {errno, std::system_category()};
    }
    // The kernel answers while it takes the question, so the answer is there already: never
    // wait for it. An answer to an earlier question that went unread is skipped.
    alignas(nlmsghdr) char buffer[1024];
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {errno == EAGAIN ? EPROTO : errno, std::system_category()};
        }
        auto length = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); messageFits(h, length);
             h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_seq != sequence_) {
                continue;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (error->error == -ENOENT) {
                    return {}; // no such socket: the peer is gone, or on another machine
                }
                return {error->error < 0 ? -error->error : EPROTO, std::system_category()};
            }
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                // A socket no program holds (closed, waiting out its end) is reported with no
                // inode and as root's: it has no owner to go by.
                if (d->idiag_inode != 0) {
                    owner = d->idiag_uid;
                }
                return {};
            }
        }
    }
}

std::optional<uid_t> socketOwnerInTables(const std::string& tcpPath, const std::string& tcp6Path,
                                         const TcpEndpoint& local, const TcpEndpoint& remote) {
    // An IPv6 socket that connected over IPv4 is listed in tcp6 with IPv4-mapped addresses.
    auto mapped = [](const TcpEndpoint& end) {
        TcpEndpoint v6 = end;
        v6.family = AF_INET6;
        v6.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::memcpy(v6.address.data() + 12, end.address.data(), 4);
        return v6;
    };
    auto find = [](const std::string& path, const TcpEndpoint& own,
                   const TcpEndpoint& other) -> std::optional<TcpPortSocket> {
        for (const auto& s : parseTcpTable(readWholeFile(path), own.family, own.port, ~0u)) {
            if (s.localPort == own.port && s.remotePort == other.port && s.local == own.address &&
                s.remote == other.address) {
                return s;
            }
        }
        return std::nullopt;
    };
    auto found =
        local.family == AF_INET6 ? find(tcp6Path, local, remote) : find(tcpPath, local, remote);
    if (!found && local.family == AF_INET) {
        found = find(tcp6Path, mapped(local), mapped(remote));
    }
    if (!found || found->inode == 0) {
        return std::nullopt;
    }
    return found->uid;
}

PortConnectionsQuery::PortConnectionsQuery(vantrel::EventLoop& loop)
    : loop_(loop), socket_(loop.context()) {
    if (auto fd = openSocketDiagnostics(SOCK_NONBLOCK)) {
        std::error_code ignored;
        socket_.assign(fd.release(), ignored);
    }
}

void PortConnectionsQuery::ask(std::uint16_t port, Answer answer) {
    if (closed_.load(std::memory_order_relaxed)) {
        asio::post(loop_.context(),
                   [port, answer = std::move(answer)] { answer(openConnectionsOfPort(port)); });
        return;
    }
    waiting_.push_back({port, std::move(answer)});
    if (!running_) {
        startRound();
    }
}

std::vector<TcpPortSocket> PortConnectionsQuery::askAndWait(std::uint16_t port) {
    if (closed_.load(std::memory_order_acquire) || loop_.runsHere()) {
        return openConnectionsOfPort(port);
    }
    auto answered = std::make_shared<std::promise<std::vector<TcpPortSocket>>>();
    auto answer = answered->get_future();
    loop_.post([self = shared_from_this(), port, answered] {
        self->ask(port, [answered](const std::vector<TcpPortSocket>& sockets) {
            answered->set_value(sockets);
        });
    });
    return answer.get();
}

void PortConnectionsQuery::close() {
    closed_.store(true, std::memory_order_release);
    std::error_code ignored;
    socket_.close(ignored);
    running_ = false;
    auto callers = std::move(answering_);
    answering_.clear();
    callers.insert(callers.end(), std::make_move_iterator(waiting_.begin()),
                   std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    for (auto& caller : callers) {
        asio::post(loop_.context(), [caller = std::move(caller)] {
            caller.answer(openConnectionsOfPort(caller.port));
        });
    }
}

void PortConnectionsQuery::startRound() {
    if (waiting_.empty()) {
        return;
    }
    running_ = true;
    roundPort_ = waiting_.front().port;
    // Everyone waiting for this port takes this round's answer, which is gathered after each
    // of them asked.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->port == roundPort_) {
            answering_.push_back(std::move(*it));
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    found_.clear();
    if (!socket_.is_open()) {
        if (auto fd = openSocketDiagnostics(SOCK_NONBLOCK)) {
            std::error_code ignored;
            socket_.assign(fd.release(), ignored);
        }
    }
    form_ = socket_.is_open() ? Form::BothFamilies : Form::Tables;
    sendQuestion();
}

void PortConnectionsQuery::sendQuestion() {
    if (form_ == Form::Tables) {
        // Read on the loop's next turn, so that an answer never comes before ask returns.
        asio::post(loop_.context(), [self = shared_from_this()] {
            if (self->running_ && self->form_ == Form::Tables) {
                self->finishRound(
                    readTcpTables(kTcpTable, kTcp6Table, self->roundPort_, kOpenConnectionStates));
            }
        });
        return;
    }
    ++sequence_;
    std::error_code error;
    if (form_ == Form::BothFamilies) {
        auto message = bothFamiliesQuestion(roundPort_, kOpenConnectionStates, sequence_);
        error = sendToKernel(socket_.native_handle(), message);
    } else {
        auto message = oneFamilyQuestion(form_ == Form::IPv4 ? AF_INET : AF_INET6, roundPort_,
                                         kOpenConnectionStates, sequence_);
        error = sendToKernel(socket_.native_handle(), message);
    }
    if (error) {
        askInNextForm();
        return;
    }
    awaitAnswer();
}

void PortConnectionsQuery::awaitAnswer() {
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const std::error_code& ec) {
                           if (!self->running_ || self->closed_.load(std::memory_order_relaxed)) {
                               return;
                           }
                           if (ec) {
                               self->askInNextForm();
                               return;
                           }
                           self->readAnswer();
                       });
}

void PortConnectionsQuery::readAnswer() {
    const std::uint16_t answerType =
        form_ == Form::BothFamilies ? TCPDIAG_GETSOCK : SOCK_DIAG_BY_FAMILY;
    alignas(nlmsghdr) char buffer[kDumpBuffer];
    for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                awaitAnswer();
            } else {
                askInNextForm();
            }
            return;
        }
        std::error_code error;
        switch (
            collectDumpPart(buffer, static_cast<int>(n), sequence_, answerType, found_, error)) {
        case DumpPart::More:
            continue;
        case DumpPart::Failed:
            askInNextForm();
            return;
        case DumpPart::Done:
            if (form_ == Form::IPv4) {
                form_ = Form::IPv6; // the IPv4 sockets stay in found_
                sendQuestion();
            } else {
                finishRound(std::move(found_));
            }
            return;
        }
    }
}

void PortConnectionsQuery::askInNextForm() {
    found_.clear();
    // A kernel without the first form of the question (or one that refuses it) is asked
    // family by family; one that refuses that too has its tables read.
    form_ = form_ == Form::BothFamilies ? Form::IPv4 : Form::Tables;
    sendQuestion();
}

void PortConnectionsQuery::finishRound(std::vector<TcpPortSocket> sockets) {
    running_ = false;
    found_ = {};
    auto callers = std::move(answering_);
    answering_.clear();
    for (auto& caller : callers) {
        caller.answer(sockets);
    }
    if (!running_) {
        startRound();
    }
}

} // namespace relay
