#include "client/proxy/request_reader.h"

#include <atomic>
#include <memory>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client/proxy/socks5_codec.h"

namespace corvane::client {

using asio::use_awaitable;

namespace {
std::atomic<int64_t> g_request_timeout_ms{30'000};

// Runs the request read; past the time-out the connection is shut down and its operations
// cancelled, which ends the read whatever step it is at. One timer on the connection's
// strand, rather than racing two coroutines per connection.
template <class T>
asio::awaitable<std::optional<T>> within_request_timeout(asio::ip::tcp::socket& client,
                                                         asio::awaitable<std::optional<T>> read) {
    asio::steady_timer timer(client.get_executor(), request_timeout());
    auto state = std::make_shared<bool>(false);  // true once the read is over, or the time is
    timer.async_wait([&client, state](std::error_code ec) {
        if (ec || *state) return;
        *state = true;
        asio::error_code ignored;
        client.shutdown(asio::socket_base::shutdown_both, ignored);
        client.cancel(ignored);
    });
    std::optional<T> r = co_await std::move(read);
    bool timed_out = *state;
    *state = true;  // a firing already queued must not cancel what comes next
    timer.cancel();
    if (timed_out) co_return std::nullopt;
    co_return r;
}
}  // namespace

void set_request_timeout(std::chrono::milliseconds limit) { g_request_timeout_ms.store(limit.count()); }
std::chrono::milliseconds request_timeout() { return std::chrono::milliseconds(g_request_timeout_ms.load()); }

asio::awaitable<bool> write_reply(asio::ip::tcp::socket& client, ByteView bytes) {
    asio::error_code ec;
    co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(use_awaitable, ec));
    co_return !ec;
}

namespace {
asio::awaitable<std::optional<Socks5Target>> socks5_request(asio::ip::tcp::socket& client) {
    Socks5Handshake hs;
    Bytes buf;
    while (true) {
        buf.resize(hs.wanted());
        if (!buf.empty()) {
            asio::error_code ec;
            co_await asio::async_read(client, asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
            if (ec) co_return std::nullopt;
        }
        switch (hs.feed(buf)) {
        case Socks5Handshake::Action::ReadMore:
            break;
        case Socks5Handshake::Action::SendMethodSelection:
            if (!co_await write_reply(client, kSocks5MethodNoAuth)) co_return std::nullopt;
            break;
        case Socks5Handshake::Action::RejectCommand:
            co_await write_reply(client, kSocks5CommandNotSupported);
            co_return std::nullopt;
        case Socks5Handshake::Action::RejectMethods:
            co_await write_reply(client, kSocks5NoAcceptableMethods);
            co_return std::nullopt;
        case Socks5Handshake::Action::RejectTarget:
            co_await write_reply(client, kSocks5GeneralFailure);
            co_return std::nullopt;
        case Socks5Handshake::Action::Close:
            co_return std::nullopt;
        case Socks5Handshake::Action::Connect:
            co_return Socks5Target{hs.host(), hs.port()};
        }
    }
}

asio::awaitable<std::optional<HttpPlan>> http_request(asio::ip::tcp::socket& client) {
    Bytes head;
    head.reserve(kHttpHeadInitialCapacity);
    std::optional<HeadEnd> head_end;
    uint8_t chunk[kHttpHeadReadSize];
    while (true) {
        asio::error_code ec;
        size_t n = co_await client.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
        if (ec || n == 0) co_return std::nullopt;
        head.insert(head.end(), chunk, chunk + n);
        head_end = find_head_end(head);
        if (head_end) break;
        if (head.size() > kHttpHeadLimit) co_return std::nullopt;
    }
    HttpPlan plan = plan_http_request(ByteView(head.data(), head_end->head_len),
                                      ByteView(head.data() + head_end->body_start, head.size() - head_end->body_start));
    if (plan.kind == HttpPlan::Kind::Close) co_return std::nullopt;
    if (plan.kind == HttpPlan::Kind::BadRequest) {
        co_await write_reply(client, as_bytes(kHttpBadRequest));
        co_return std::nullopt;
    }
    co_return plan;
}

}  // namespace

asio::awaitable<std::optional<Socks5Target>> read_socks5_request(asio::ip::tcp::socket& client) {
    co_return co_await within_request_timeout(client, socks5_request(client));
}

asio::awaitable<std::optional<HttpPlan>> read_http_request(asio::ip::tcp::socket& client) {
    co_return co_await within_request_timeout(client, http_request(client));
}

}  // namespace corvane::client
