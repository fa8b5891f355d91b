#include "client/pool/mux_bridge.h"

#include "client/tunnel/direct_io.h"
#include "client/tunnel/local_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace corvane::client {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> relay_to_client(std::shared_ptr<MuxStream> stream, std::shared_ptr<tcp::socket> client,
                                      std::shared_ptr<net::AsyncQueue<char>> done) {
    tcp::socket& out = *client;
    bool clean_end = false;
    while (true) {
        std::optional<StreamEvent> ev = co_await stream->events().receive();
        if (!ev) break;  // closed without Fin: the stream failed
        if (ev->kind == StreamEvent::Kind::Data) {
            asio::error_code ec;
            co_await asio::async_write(out, asio::buffer(ev->data), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            co_await stream->consumed(ev->data.size());
        } else {
            clean_end = ev->kind == StreamEvent::Kind::Fin;
            if (clean_end) stream->note_peer_fin();
            break;
        }
    }
    if (clean_end) {
        asio::error_code ec;
        out.shutdown(tcp::socket::shutdown_send, ec);
    } else {
        close_abortively(out);
    }
    stream.reset();
    done->try_send(1);
}

}  // namespace

asio::awaitable<void> bridge_client_and_mux(tcp::socket client_socket, std::shared_ptr<MuxStream> stream,
                                            Bytes initial, std::optional<RequestBodyFramer> body) {
    // Both directions share the connection's strand and so its one socket.
    auto shared_client = std::make_shared<tcp::socket>(std::move(client_socket));
    tcp::socket& client = *shared_client;
    asio::error_code ec;
    auto done = std::make_shared<net::AsyncQueue<char>>(1);
    asio::co_spawn(client.get_executor(), relay_to_client(stream, shared_client, done), asio::detached);

    if (!initial.empty() && !co_await stream->send_data(initial)) {
        // Closing the events ends the other direction with a reset of the client connection.
        co_await stream->abort();
        stream->events().close();
        co_await done->receive();
        co_return;
    }

    std::vector<uint8_t> buf(kBridgeChunk);
    // The first read goes straight to the socket, so the program's first bytes are framed on
    // the thread that saw them arrive; later reads go through the loop, which keeps a busy
    // upload from holding the thread.
    bool first = true;
    while (true) {
        size_t n = first ? co_await read_now(client, buf, ec)
                         : co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        first = false;
        if (ec == asio::error::eof) {
            co_await stream->finish();
            break;
        }
        size_t take = ec ? 0 : forwardable(body, ByteView(buf.data(), n));
        bool failed = ec || (body && body->failed()) ||
                      (take > 0 && !co_await stream->send_data(ByteView(buf.data(), take)));
        if (failed) {
            // Reset both ends: the relay drops the stream, the program sees its connection reset.
            co_await stream->abort();
            stream->events().close();
            break;
        }
    }
    co_await done->receive();
}

}  // namespace corvane::client
