#pragma once

#include "Server/ClientInputFramer.h"
#include "Server/GCDAsyncServerImpl.h"

#include "platform/Log.h"
#include "platform/NumberFormat.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace relay {

/// One client connection: reads on its own strand (one read outstanding), hands what arrives to
/// an ordered handshake on the global queue, writes its queue in order with gathered sends.
class ServerConnection final : public ClientConnection {
    using Strand = server_detail::Strand;
    using StrandSocket = server_detail::StrandSocket;
    using tcp = asio::ip::tcp;

public:
    ServerConnection(GCDAsyncServer::Impl& server, StrandSocket socket, tcp::endpoint remote,
                     std::uint16_t localPort)
        : server_(server), socket_(std::move(socket)), strand_(socket_.get_executor()),
          host_(remote.address().to_string()), remotePort_(remote.port()), localPort_(localPort),
          framer_(server.settings.maxLineLength, server.settings.maxCarriedBlock) {}

    void writeDataWithTimeoutTag(Data data, double /*timeout*/, long /*tag*/) override {
        if (!data || data->empty() || closed_.load(std::memory_order_acquire)) {
            return;
        }
        bool start = false;
        bool overflow = false;
        {
            std::lock_guard guard(writeMutex_);
            const std::size_t queued = queuedBytes_.load(std::memory_order_relaxed);
            if (queued + data->size() > server_.settings.maxQueuedOutput) {
                overflow = true;
            } else {
                queuedBytes_.store(queued + data->size(), std::memory_order_relaxed);
                queue_.push_back(std::move(data));
                start = !writing_;
                writing_ = true;
            }
        }
        if (overflow) {
            closeBecause(
                "more than " +
                vantrel::formatInt(static_cast<long long>(server_.settings.maxQueuedOutput)) +
                " bytes of output queued");
        } else if (start) {
            asio::post(strand_, [self = self()] { self->doWrite(); });
        }
    }

    std::string connectedHost() const override { return host_; }
    std::uint16_t connectedPort() const override { return remotePort_; }
    std::uint16_t localPort() const override { return localPort_; }
    std::size_t queuedOutputBytes() const override {
        return queuedBytes_.load(std::memory_order_relaxed);
    }
    bool isDisconnected() const override { return closed_.load(std::memory_order_acquire); }
    void disconnect() override { closeBecause({}); }

    /// Issues the first read.
    void start() {
        asio::post(strand_, [self = self()] { self->doRead(); });
    }

    /// Closes without telling the server's delegate (the server is stopping).
    void detach() {
        detached_.store(true, std::memory_order_release);
        closeBecause({});
    }

    /// Whether the server let go of this connection before it closed.
    bool detached() const { return detached_.load(std::memory_order_acquire); }

    /// Runs the handshake over every text that has arrived, in order; on the global queue.
    void process() {
        for (;;) {
            std::optional<std::string> text;
            bool tooLong = false;
            bool resume = false;
            {
                std::lock_guard guard(inputMutex_);
                if (!server_.stopping.load(std::memory_order_acquire) && !isDisconnected()) {
                    text = framer_.next(isVRXClient());
                }
                if (!text) {
                    processing_ = false;
                    tooLong = framer_.lineTooLong();
                    resume = readPaused_ && !tooLong &&
                             framer_.pendingBytes() <= server_.settings.maxLineLength;
                    if (resume) {
                        readPaused_ = false;
                    }
                }
            }
            if (text) {
                server_.examine(*this, *text);
                continue;
            }
            if (tooLong) {
                closeBecause(
                    "a line longer than " +
                    vantrel::formatInt(static_cast<long long>(server_.settings.maxLineLength)) +
                    " bytes without CR LF");
            } else if (resume) {
                asio::post(strand_, [self = self()] { self->doRead(); });
            }
            return;
        }
    }

private:
    std::shared_ptr<ServerConnection> self() {
        return std::static_pointer_cast<ServerConnection>(shared_from_this());
    }

    /// Keeps exactly one read outstanding; on the strand.
    void doRead() {
        if (isDisconnected()) {
            return;
        }
        socket_.async_read_some(
            asio::buffer(readBuffer_),
            [self = self()](const std::error_code& ec, std::size_t n) { self->didRead(ec, n); });
    }

    /// One arrival; on the strand.
    void didRead(const std::error_code& ec, std::size_t n) {
        if (ec) {
            closeBecause({});
            return;
        }
        bool schedule = false;
        bool pause = false;
        {
            std::lock_guard guard(inputMutex_);
            framer_.push(std::string_view(readBuffer_.data(), n));
            schedule = !processing_;
            processing_ = true;
            // A client sending faster than the handshake drains waits in the kernel's buffers.
            pause = framer_.pendingBytes() > server_.settings.maxLineLength;
            readPaused_ = pause;
        }
        if (schedule) {
            server_.postGlobal([self = self()] { self->process(); });
        }
        if (!pause) {
            doRead();
        }
    }

    /// Sends everything queued as one gathered write; on the strand.
    void doWrite() {
        if (isDisconnected()) {
            return;
        }
        {
            std::lock_guard guard(writeMutex_);
            inflight_.assign(std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(queue_.end()));
            queue_.clear();
        }
        buffers_.clear();
        inflightBytes_ = 0;
        for (const auto& data : inflight_) {
            buffers_.emplace_back(data->data(), data->size());
            inflightBytes_ += data->size();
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
        asio::async_write(socket_, buffers_,
                          [self = self()](const std::error_code& error, std::size_t) {
                              if (error) {
                                  self->closeBecause({});
                              } else {
                                  self->didWrite();
                              }
                          });
    }

    /// Removes the first `sent` bytes from buffers_.
    void dropSent(std::size_t sent) {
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

    /// The in-flight bytes are with the kernel; on the strand.
    void didWrite() {
        inflight_.clear();
        bool more = false;
        {
            std::lock_guard guard(writeMutex_);
            queuedBytes_.fetch_sub(inflightBytes_, std::memory_order_relaxed);
            more = !queue_.empty();
            writing_ = more;
        }
        if (more) {
            doWrite();
        }
    }

    /// Closes once, logs why when there is a reason, and starts the server's disconnect path.
    void closeBecause(const std::string& reason) {
        if (closed_.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        if (!reason.empty()) {
            vantrel::log("Closing client " + host_ + ":" + vantrel::formatInt(remotePort_) + ": " +
                         reason);
        }
        auto self = this->self();
        asio::post(strand_, [self] {
            std::error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket_.close(ignored);
        });
        asio::post(server_.socketQueue, [self] { self->server_.didDisconnect(self); });
    }

    GCDAsyncServer::Impl& server_;      ///< outlives every handler and task of the connection
    StrandSocket socket_;               ///< used only on strand_
    Strand strand_;                     ///< the connection's own serial line of I/O
    const std::string host_;            ///< remote address text
    const std::uint16_t remotePort_;    ///< remote port
    const std::uint16_t localPort_;     ///< the relay's port of this connection
    std::atomic<bool> closed_{false};   ///< closing or closed: writes are dropped
    std::atomic<bool> detached_{false}; ///< the server stopped: no delegate call

    std::array<char, server_detail::kReadChunk>
        readBuffer_{}; ///< target of the one outstanding read

    std::mutex inputMutex_;    ///< guards framer_, processing_, readPaused_
    ClientInputFramer framer_; ///< cuts arrivals into blocks or lines
    bool processing_ = false;  ///< a handshake task is queued or running
    bool readPaused_ = false;  ///< reading waits for the handshake to catch up

    std::mutex writeMutex_;                   ///< guards queue_ and writing_
    std::deque<Data> queue_;                  ///< writes not yet handed to the kernel
    bool writing_ = false;                    ///< a doWrite is queued or in progress
    std::atomic<std::size_t> queuedBytes_{0}; ///< queued plus in-flight bytes
    std::vector<Data> inflight_;              ///< being sent (strand only)
    std::vector<asio::const_buffer> buffers_; ///< what is left of inflight_ (strand only)
    std::size_t inflightBytes_ = 0;           ///< total of inflight_ (strand only)
};

} // namespace relay
