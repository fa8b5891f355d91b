#include "client/quic/quic_bridge.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client/tunnel/direct_io.h"
#include "client/tunnel/local_socket.h"
#include "net/async_queue.h"

namespace corvane::client {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Relay to client: copy until the stream ends, then shut the client's sending side.
asio::awaitable<void> stream_to_client(std::shared_ptr<quic::Stream> stream, std::shared_ptr<tcp::socket> client,
                                       std::shared_ptr<QuicSession> session, std::shared_ptr<net::AsyncQueue<char>> done) {
    tcp::socket& out = *client;
    quic::CopyBuffer buf(kQuicCopyBuffer);
    uint64_t copied = 0;
    bool ok = true;
    while (true) {
        auto n = co_await stream->read_some(buf);
        if (!n) {
            ok = false;
            break;
        }
        if (*n == 0) break;
        asio::error_code ec;
        co_await asio::async_write(out, asio::buffer(buf.data(), *n), asio::redirect_error(use_awaitable, ec));
        if (ec) {
            ok = false;
            break;
        }
        copied += *n;
    }
    if (ok) session->rx_bytes.fetch_add(copied, std::memory_order_relaxed);
    if (ok) {
        asio::error_code ec;
        out.shutdown(tcp::socket::shutdown_send, ec);
    } else {
        close_abortively(out);  // a reset or failed stream is never shown as a clean end
        stream->reset(kStreamAbandoned);  // and the relay stops sending at once
    }
    done->try_send(1);
}

// Client to relay: up to `limit` bytes (or to the client's end); false on failure.
asio::awaitable<bool> copy_to_stream(tcp::socket& client, quic::Stream& stream, uint64_t limit, uint64_t& copied,
                                     bool& client_ended, std::optional<RequestBodyFramer>& body) {
    quic::CopyBuffer buf(kQuicCopyBuffer);
    bool first = true;  // the first read of a call goes straight to the socket, as in bridge_client_and_mux
    while (copied < limit) {
        size_t want = size_t(std::min<uint64_t>(buf.size(), limit - copied));
        asio::error_code ec;
        size_t n = first ? co_await read_now(client, std::span<uint8_t>(buf.data(), want), ec)
                         : co_await client.async_read_some(asio::buffer(buf.data(), want),
                                                           asio::redirect_error(use_awaitable, ec));
        first = false;
        if (ec == asio::error::eof) {
            client_ended = true;
            co_return true;
        }
        if (ec) co_return false;
        if (body && body->failed()) co_return false;
        size_t take = forwardable(body, ByteView(buf.data(), n));
        if (take > 0) {
            auto w = co_await stream.write_all(ByteView(buf.data(), take));
            if (!w) co_return false;
        }
        copied += take;
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> bridge_quic(tcp::socket client_socket, std::shared_ptr<quic::Stream> stream,
                                  Bytes initial, std::shared_ptr<QuicSession> session,
                                  std::optional<RequestBodyFramer> body) {
    // Both directions share the connection's strand and so its one socket.
    auto shared_client = std::make_shared<tcp::socket>(std::move(client_socket));
    tcp::socket& client = *shared_client;
    auto done = std::make_shared<net::AsyncQueue<char>>(1);
    asio::co_spawn(client.get_executor(), stream_to_client(stream, shared_client, session, done), asio::detached);

    stream->set_priority(kQuicHighPriority);
    uint64_t sent = 0;
    bool ok = true, client_ended = false;
    if (!initial.empty()) {
        auto w = co_await stream->write_all(initial);
        ok = bool(w);
        if (ok) {
            sent += initial.size();
            session->tx_bytes.fetch_add(initial.size(), std::memory_order_relaxed);
        }
    }
    if (ok && sent < kQuicPriorityBytes) {
        uint64_t copied = 0;
        ok = co_await copy_to_stream(client, *stream, kQuicPriorityBytes - sent, copied, client_ended, body);
        if (ok) {
            sent += copied;
            session->tx_bytes.fetch_add(copied, std::memory_order_relaxed);
        }
    }
    if (ok && !client_ended && sent >= kQuicPriorityBytes) {
        stream->set_priority(kQuicLowPriority);
        uint64_t copied = 0;
        ok = co_await copy_to_stream(client, *stream, UINT64_MAX, copied, client_ended, body);
        if (ok) session->tx_bytes.fetch_add(copied, std::memory_order_relaxed);
    }
    // A failed upload is never passed on as a clean end: the relay resets its target.
    if (ok)
        stream->finish();
    else
        stream->reset(kStreamAbandoned);
    co_await done->receive();
}

}  // namespace corvane::client
