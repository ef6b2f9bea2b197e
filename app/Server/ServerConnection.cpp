#include "Server/ServerConnection.h"

#include "platform/Log.h"
#include "platform/NumberFormat.h"

#include <cerrno>
#include <optional>
#include <sys/socket.h>
#include <utility>

namespace relay {

ServerConnection::ServerConnection(GCDAsyncServer::Impl& server, StrandSocket socket,
                                   tcp::endpoint remote, tcp::endpoint local)
    : server_(server), socket_(std::move(socket)), fd_(socket_.native_handle()),
      strand_(socket_.get_executor()), host_(remote.address().to_string()),
      peer_(tcpEndpointOf(*remote.data())), relayEnd_(tcpEndpointOf(*local.data())),
      framer_(server.settings.maxLineLength, server.settings.maxCarriedBlock) {}

// Only queues; sendQueuedData does the sending. Data is taken whole or not at all: with a limit of
// 100 and 90 bytes queued, 10 more fit, while 11 close the connection.
void ServerConnection::queueDataWithTimeoutTag(Data data, double /*timeout*/, long /*tag*/) {
    if (!data || data->empty() || closed_.load(std::memory_order_acquire)) {
        return;
    }
    bool overflow = false;
    {
        std::lock_guard guard(writeMutex_);
        // Relaxed order is enough because every change of queuedBytes_ is made under writeMutex_;
        // the atomic serves queuedOutputBytes, which reads without the lock.
        const std::size_t queued = queuedBytes_.load(std::memory_order_relaxed);
        if (queued + data->size() > server_.settings.maxQueuedOutput) {
            overflow = true;
        } else {
            queuedBytes_.store(queued + data->size(), std::memory_order_relaxed);
            queue_.push_back(std::move(data));
        }
    }
    if (overflow) {
        closeBecause("more than " +
                     vantrel::formatInt(static_cast<long long>(server_.settings.maxQueuedOutput)) +
                     " bytes of output queued");
    }
}

void ServerConnection::sendQueuedData() {
    bool handOver = false;
    bool failed = false;
    {
        // Held through the send, so the strand cannot close the descriptor meanwhile.
        std::lock_guard guard(writeMutex_);
        if (writing_ || queue_.empty() || socketClosed_ || isDisconnected()) {
            return; // a send under way takes what was queued behind it
        }
        std::array<iovec, kMaxGathered> parts{};
        std::size_t count = 0;
        for (auto it = queue_.begin(); it != queue_.end() && count < parts.size(); ++it) {
            // Only the front entry can be partly sent: with frontSent_ 30 and 100 bytes in front,
            // the first part is the 70 bytes from offset 30.
            const std::size_t skip = count == 0 ? frontSent_ : 0;
            parts[count++] = {const_cast<char*>((*it)->data() + skip), (*it)->size() - skip};
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process.
        ssize_t sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full buffer or an interrupted call counts as zero bytes sent, so the queue stays as it
        // is and goes to the strand.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            sent = 0;
        }
        failed = sent < 0;
        if (!failed) {
            dropQueuedLocked(static_cast<std::size_t>(sent));
            // Something can also be left because more than kMaxGathered entries were queued.
            // Setting writing_ under the lock makes other senders step back until didWrite clears
            // it, which keeps the bytes in order.
            handOver = !queue_.empty();
            writing_ = handOver;
        }
    }
    if (failed) {
        closeBecause({});
    } else if (handOver) {
        // The kernel's buffer is full: the strand waits for room and sends the rest.
        asio::post(strand_, [self = self()] { self->doWrite(); });
    }
}

// Example: frontSent_ is 30, the entries hold 100 and 50 bytes, and 90 were sent. The first 70
// finish the front entry, which is popped, and the other 20 become the new frontSent_.
void ServerConnection::dropQueuedLocked(std::size_t sent) {
    queuedBytes_.fetch_sub(sent, std::memory_order_relaxed);
    while (sent > 0) {
        const std::size_t left = queue_.front()->size() - frontSent_;
        if (sent < left) {
            frontSent_ += sent;
            return;
        }
        sent -= left;
        queue_.pop_front();
        frontSent_ = 0;
    }
}

// Cannot be part of the constructor: self() needs a shared_ptr that already owns the object.
void ServerConnection::start() {
    asio::post(strand_, [self = self()] { self->doRead(); });
}

// The flag is set before the close begins, so the didDisconnect task this close posts finds it
// set.
void ServerConnection::detach() {
    detached_.store(true, std::memory_order_release);
    closeBecause({});
}

void ServerConnection::process() {
    for (;;) {
        std::optional<std::string> text;
        bool tooLong = false;
        bool resume = false;
        bool inputEnded = false;
        {
            std::lock_guard guard(inputMutex_);
            if (!server_.stopping.load(std::memory_order_acquire) && !isDisconnected()) {
                // The client's mode is read anew for each text, so a change made while examining
                // one text governs how the next is cut.
                text = framer_.next(isVRXClient());
            }
            if (!text) {
                // Cleared under the same lock that found no text, so bytes pushed later see it
                // false and schedule a new run; no arrival is left waiting.
                processing_ = false;
                inputEnded = inputEnded_;
                tooLong = framer_.lineTooLong();
                resume = readPaused_ && !tooLong &&
                         framer_.pendingBytes() <= server_.settings.maxLineLength;
                if (resume) {
                    readPaused_ = false;
                }
            }
        }
        if (text) {
            // Runs without inputMutex_, so the strand can go on adding input meanwhile.
            server_.examine(*this, *text);
            continue;
        }
        if (tooLong) {
            closeBecause(
                "a line longer than " +
                vantrel::formatInt(static_cast<long long>(server_.settings.maxLineLength)) +
                " bytes without CR LF");
        } else if (inputEnded) {
            keepOrCloseAtEndOfInput();
        } else if (resume) {
            // Reading belongs to the strand, and this runs on the global queue.
            asio::post(strand_, [self = self()] { self->doRead(); });
        }
        return;
    }
}

std::shared_ptr<ServerConnection> ServerConnection::self() {
    return std::static_pointer_cast<ServerConnection>(shared_from_this());
}

void ServerConnection::doRead() {
    if (isDisconnected()) {
        return;
    }
    // A read outstanding would hold its buffer for as long as the client sends nothing, which
    // for most clients is for good: a crowd of them would hold a buffer each.
    socket_.async_wait(tcp::socket::wait_read,
                       [self = self()](const std::error_code& ec) { self->didBecomeReadable(ec); });
}

void ServerConnection::didBecomeReadable(const std::error_code& ec) {
    if (ec) {
        didRead(ec, {});
        return;
    }
    std::array<char, server_detail::kReadChunk> buffer;
    std::error_code readError;
    const std::size_t n = socket_.read_some(asio::buffer(buffer), readError);
    // A wait may end although nothing can be read; this is no failure, so the wait is simply
    // renewed.
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
        doRead(); // woken with nothing to read after all
        return;
    }
    didRead(readError, std::string_view(buffer.data(), n));
}

void ServerConnection::didRead(const std::error_code& ec, std::string_view bytes) {
    // End of input is kept apart from other errors because a configured client may still be
    // reading.
    if (ec == asio::error::eof) {
        endOfInput();
        return;
    }
    if (ec) {
        closeBecause({});
        return;
    }
    bool schedule = false;
    bool pause = false;
    {
        std::lock_guard guard(inputMutex_);
        framer_.push(bytes);
        // Only the arrival that finds no run queued or active posts one; a run under way picks up
        // the new bytes itself.
        schedule = !processing_;
        processing_ = true;
        // A client sending faster than the handshake drains waits in the kernel's buffers.
        pause = framer_.pendingBytes() > server_.settings.maxLineLength;
        // Stored under the lock so that exactly one side continues reading: didRead below when not
        // paused, otherwise process once the pending bytes are back within maxLineLength.
        readPaused_ = pause;
    }
    if (schedule) {
        server_.postGlobal([self = self()] { self->process(); });
    }
    if (!pause) {
        doRead();
    }
}

void ServerConnection::endOfInput() {
    bool decided = false;
    {
        std::lock_guard guard(inputMutex_);
        // Set under the lock in which process clears processing_, so either this call or that run
        // makes the decision, never both.
        inputEnded_ = true;
        // While the handshake still works through what arrived, it decides at its end.
        decided = !processing_;
    }
    if (decided) {
        keepOrCloseAtEndOfInput();
    }
}

void ServerConnection::keepOrCloseAtEndOfInput() {
    if (!isVRXClient()) {
        closeBecause({});
        return;
    }
    // The kernel is asked through the server's one diagnostics socket, which the socket
    // queue alone uses.
    asio::post(server_.socketQueue, [self = self()] { self->server_.inputEnded(self); });
}

void ServerConnection::doWrite() {
    if (isDisconnected()) {
        return;
    }
    std::size_t skip = 0;
    {
        std::lock_guard guard(writeMutex_);
        // Takes the whole queue at once. queuedBytes_ stays unchanged until didWrite, so bytes in
        // flight still count against maxQueuedOutput.
        inflight_.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.end()));
        queue_.clear();
        skip = std::exchange(frontSent_, 0);
    }
    buffers_.clear();
    inflightBytes_ = 0;
    for (const auto& data : inflight_) {
        // These buffers point into the data held by inflight_, which must stay untouched until
        // didWrite.
        buffers_.emplace_back(data->data() + skip, data->size() - skip);
        inflightBytes_ += data->size() - skip;
        skip = 0;
    }
    // Most sends complete at once; only what the kernel cannot take waits for the reactor.
    std::error_code ec;
    const std::size_t sent = socket_.write_some(buffers_, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        closeBecause({});
        return;
    }
    if (sent == inflightBytes_) {
        didWrite();
        return;
    }
    dropSent(sent);
    // async_write completes only when all is written or an error occurs, so the handler needs no
    // byte count.
    asio::async_write(socket_, buffers_,
                      [self = self()](const std::error_code& error, std::size_t) {
                          if (error) {
                              self->closeBecause({});
                          } else {
                              self->didWrite();
                          }
                      });
}

// Example: with buffers of 100 and 50 bytes and 120 sent, the first is erased and the second moves
// on by 20, leaving 30.
void ServerConnection::dropSent(std::size_t sent) {
    auto it = buffers_.begin();
    while (sent > 0 && it != buffers_.end()) {
        if (sent >= it->size()) {
            sent -= it->size();
            ++it;
        } else {
            *it += sent;
            sent = 0;
        }
    }
    buffers_.erase(buffers_.begin(), it);
}

void ServerConnection::didWrite() {
    inflight_.clear();
    bool more = false;
    {
        std::lock_guard guard(writeMutex_);
        queuedBytes_.fetch_sub(inflightBytes_, std::memory_order_relaxed);
        // Checked and stored under one lock: data queued during the send is either seen here or
        // finds writing_ false and goes out through sendQueuedData.
        more = !queue_.empty();
        writing_ = more;
    }
    if (more) {
        doWrite();
    }
}

void ServerConnection::closeBecause(const std::string& reason) {
    if (closed_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (!reason.empty()) {
        vantrel::log("Closing client " + host_ + ":" + vantrel::formatInt(peer_.port) + ": " +
                     reason);
    }
    // The departure is told once the socket is closed: the probe the departure asks counts a
    // half-closed connection, and this one must no longer look like it.
    asio::post(strand_, [self = this->self()] {
        {
            std::lock_guard guard(self->writeMutex_);
            self->socketClosed_ = true; // no send from another thread after this
        }
        std::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        self->socket_.close(ignored);
        asio::post(self->server_.socketQueue, [self] { self->server_.didDisconnect(self); });
    });
}

} // namespace relay
