/*
 * Copies bytes both ways between a local TCP socket and a MuxStream. The calling coroutine reads
 * the client and sends to the stream, while a detached relay_to_client takes stream events and
 * writes them to a second descriptor for the same connection. The two share the stream and the
 * `done` queue, which the relay fills as its last act and the bridge waits on before it returns.
 */
#include "client/proxy/bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace corvane::client {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

// dup gives each direction a socket object of its own. Closing one leaves the connection open
// until the other is closed too, while a shutdown through either one acts on the whole connection.
std::optional<tcp::socket> second_handle(tcp::socket& s, const asio::any_io_executor& ex) {
    int dup_fd = ::dup(s.native_handle());
    if (dup_fd < 0) return std::nullopt;
    asio::error_code ec;
    tcp::socket out(asio::make_strand(ex));
    out.assign(s.local_endpoint(ec).protocol(), dup_fd, ec);
    // A failed assign has not taken the descriptor, so it is closed by hand.
    if (ec) {
        ::close(dup_fd);
        return std::nullopt;
    }
    return out;
}

void set_nodelay(tcp::socket& s) {
    asio::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
}

namespace {

asio::awaitable<void> relay_to_client(std::shared_ptr<MuxStream> stream, tcp::socket out,
                                      std::shared_ptr<AsyncQueue<char>> done) {
    while (true) {
        std::optional<StreamEvent> ev = co_await stream->events().receive();
        if (!ev) break;
        if (ev->kind == StreamEvent::Kind::Data) {
            asio::error_code ec;
            co_await asio::async_write(out, asio::buffer(ev->data), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
        } else {
            asio::error_code ec;
            // Fin is a half-close: the client may go on uploading. Any other kind shuts both
            // sides, which also ends the read the bridge is waiting on.
            out.shutdown(ev->kind == StreamEvent::Kind::Fin ? tcp::socket::shutdown_send : tcp::socket::shutdown_both,
                         ec);
            break;
        }
    }
    // Dropped before signalling, so the relay no longer holds the stream when the bridge wakes.
    stream.reset();
    done->try_send(1);
}

}  // namespace

asio::awaitable<void> bridge_client_and_mux(asio::any_io_executor ex, tcp::socket client,
                                            std::unique_ptr<MuxStream> unique_stream, Bytes initial,
                                            std::optional<RequestBodyFramer> body) {
    std::shared_ptr<MuxStream> stream(std::move(unique_stream));
    std::optional<tcp::socket> out = second_handle(client, ex);
    if (!out) co_return;
    asio::error_code ec;
    auto done = std::make_shared<AsyncQueue<char>>(1);
    // Read before the call below, which moves the socket in another argument; argument order is
    // unspecified.
    auto out_executor = out->get_executor();
    asio::co_spawn(out_executor, relay_to_client(stream, std::move(*out), done), asio::detached);

    // These bytes came before anything still unread on the socket, so they go first.
    if (!initial.empty() && !co_await stream->send_data(initial)) {
        // Stop the other direction: no events will be consumed, the client gets closed.
        stream->events().close();
        ::shutdown(client.native_handle(), SHUT_RDWR);
        co_await done->receive();
        co_return;
    }

    std::vector<uint8_t> buf(kBridgeChunk);
    while (true) {
        size_t n = co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        // The client has only finished sending; the response keeps flowing until the relay ends.
        if (ec == asio::error::eof) {
            co_await stream->finish();
            break;
        }
        if (ec) {
            co_await stream->abort();
            // The relay will send nothing more for an aborted stream.
            stream->events().close();
            break;
        }
        if (body && body->failed()) {
            co_await stream->abort();
            stream->events().close();
            break;
        }
        // With 100 body bytes left, a read of 16000 forwards 100. Reading goes on even when `take`
        // is 0, so the client's end or error is still noticed.
        size_t take = forwardable(body, ByteView(buf.data(), n));
        if (take > 0 && !co_await stream->send_data(ByteView(buf.data(), take))) break;
    }
    co_await done->receive();
}

}  // namespace corvane::client
