#include "relay/handshake.h"

#include <sys/random.h>

#include <cerrno>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "relay/async_util.h"

namespace corvane::relay {

namespace {

bool fill_random(uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= size_t(got);
    }
    return true;
}

struct HelloRead {
    core::ServerNonce server_nonce{};
    core::ClientHello hello;
    Bytes early;
};

asio::awaitable<Result<HelloRead>> exchange(asio::ip::tcp::socket& sock) {
    HelloRead out;
    if (!fill_random(out.server_nonce.data(), out.server_nonce.size()))
        co_return make_error(ErrorCategory::Io, "random source failed");
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out.server_nonce), use_nothrow);
    if (wec) co_return make_error(ErrorCategory::Io, wec.message());

    Bytes buf;
    size_t have = 0;
    while (true) {
        if (buf.size() - have < 4096) buf.resize(have + 8192);
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                     use_nothrow);
        if (ec) {
            // Nothing sent at all: a probe that only timed the nonce, or a client that gave up.
            if (have == 0) co_return make_error(ErrorCategory::Io, ec.message());
            co_return make_error(ErrorCategory::Protocol, "connection closed inside the hello");
        }
        have += n;
        auto parsed = core::parse_client_hello(ByteView(buf.data(), have));
        if (parsed.status == core::HelloParse::Bad)
            co_return make_error(ErrorCategory::Protocol, "not a client hello");
        if (parsed.status == core::HelloParse::Done) {
            out.hello = std::move(parsed.hello);
            out.early.assign(buf.begin() + parsed.consumed, buf.begin() + have);
            co_return out;
        }
    }
}

}  // namespace

Result<core::Digest> verify_client_hello(const core::ClientHello& hello, const core::ServerNonce& server_nonce,
                                         const TokenSet& tokens) {
    auto secret = tokens.secret_for(hello.token_id);
    if (!secret) return make_error(ErrorCategory::Auth, "unknown token");
    core::Digest expected = core::hello_mac(*secret, hello.token_id, hello.session_id, server_nonce, hello.client_nonce);
    if (!core::mac_equal(expected, hello.mac)) return make_error(ErrorCategory::Auth, "bad mac");
    return *secret;
}

asio::awaitable<Result<AcceptedCarrier>> accept_carrier(asio::ip::tcp::socket& sock, const TokenSet& tokens,
                                                        std::chrono::milliseconds timeout) {
    auto read = co_await with_timeout(exchange(sock), timeout, "hello timeout");
    if (!read) co_return read.error();
    HelloRead& r = read.value();
    auto secret = verify_client_hello(r.hello, r.server_nonce, tokens);
    if (!secret) co_return secret.error();
    AcceptedCarrier out{
        r.hello.session_id, secret.value(),
        core::derive_carrier_ciphers(secret.value(), ByteView(r.server_nonce), ByteView(r.hello.client_nonce),
                                     /*is_server=*/true),
        std::move(r.early)};
    co_return out;
}

}  // namespace corvane::relay
