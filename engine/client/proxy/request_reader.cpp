/*
 * Reads a client's SOCKS5 or HTTP proxy request from its socket under one overall time limit. Each
 * public reader passes its protocol coroutine to within_request_timeout(), which registers the
 * descriptor with RequestDeadlines for as long as the read runs. The protocol coroutines gather
 * bytes in a buffer until the request is complete, answer refusals themselves, and hand back the
 * parsed request with the bytes that followed it.
 */
#include "client/proxy/request_reader.h"

#include <memory>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "client/tunnel/direct_io.h"
#include "client/proxy/request_deadlines.h"
#include "client/proxy/socks5_codec.h"

namespace corvane::client {

using asio::use_awaitable;

namespace {
// Runs the request read; past the time-out the connection is shut down, which ends the read
// whatever step it is at.
template <class T>
asio::awaitable<std::optional<T>> within_request_timeout(asio::ip::tcp::socket& client,
                                                         std::chrono::milliseconds limit,
                                                         asio::awaitable<std::optional<T>> read) {
    RequestDeadlines::Watch watch(RequestDeadlines::of(client.get_executor()), client.native_handle(),
                                  RequestDeadlines::Clock::now() + limit);
    // The coroutine passed in does not start until it is awaited here, so the watch is in place
    // before the first byte is read.
    std::optional<T> r = co_await std::move(read);
    // A request that completed is still dropped if its deadline passed, because the sweep has
    // already shut the socket down and no reply could be sent.
    if (watch.end()) co_return std::nullopt;
    co_return r;
}
}  // namespace

asio::awaitable<bool> write_reply(asio::ip::tcp::socket& client, ByteView bytes) {
    co_return co_await write_now(client, bytes);
}

namespace {
// The handshake is read in whatever pieces arrive and fed to the step machine one step at a
// time; bytes past the request are the tunnel's first bytes.
asio::awaitable<std::optional<Socks5Target>> socks5_request(asio::ip::tcp::socket& client) {
    Socks5Handshake hs;
    Bytes in;
    size_t fed = 0;
    uint8_t chunk[kSocks5ReadSize];
    while (true) {
        // One read may satisfy several steps. If 05 01 00 arrives at once, the greeting takes two
        // bytes and the method list one, so fed is 3; the next step wants four bytes, none are
        // left, and the outer loop reads again.
        while (hs.wanted() > 0 && in.size() - fed >= hs.wanted()) {
            ByteView step(in.data() + fed, hs.wanted());
            // This must come before feed(), which changes wanted() to the size of the next step.
            fed += hs.wanted();
            switch (hs.feed(step)) {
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
                co_return Socks5Target{hs.host(), hs.port(), Bytes(in.begin() + std::ptrdiff_t(fed), in.end())};
            }
        }
        asio::error_code ec;
        size_t n = co_await read_now(client, chunk, ec);
        if (ec) co_return std::nullopt;
        in.insert(in.end(), chunk, chunk + n);
    }
}

asio::awaitable<std::optional<HttpPlan>> http_request(asio::ip::tcp::socket& client) {
    Bytes head;
    head.reserve(kHttpHeadInitialCapacity);
    std::optional<HeadEnd> head_end;
    uint8_t chunk[kHttpHeadReadSize];
    while (true) {
        asio::error_code ec;
        size_t n = co_await read_now(client, chunk, ec);
        if (ec) co_return std::nullopt;
        head.insert(head.end(), chunk, chunk + n);
        head_end = find_head_end(head);
        if (head_end) break;
        // The limit is tested after the search, so a head whose end came with the latest chunk is
        // accepted even if the buffer is now over it. The buffer can exceed the limit by at most
        // one chunk.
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

asio::awaitable<std::optional<Socks5Target>> read_socks5_request(asio::ip::tcp::socket& client,
                                                                 std::chrono::milliseconds limit) {
    co_return co_await within_request_timeout(client, limit, socks5_request(client));
}

asio::awaitable<std::optional<HttpPlan>> read_http_request(asio::ip::tcp::socket& client,
                                                           std::chrono::milliseconds limit) {
    co_return co_await within_request_timeout(client, limit, http_request(client));
}

}  // namespace corvane::client
