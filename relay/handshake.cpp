/*
 * Opens a carrier from the relay's side: it sends a fresh X25519 share, reads until one whole
 * hello is in, checks that hello against the token's secret and derives a cipher for each
 * direction. exchange does all the socket work under one time limit, and accept_carrier does the
 * checks afterwards without waiting on the peer. A sealed hello uses the private half of the share
 * in a key agreement, while a keystream hello uses only the public half, as a nonce. Bytes read
 * past the hello are handed on, since the socket will not deliver them again.
 */
#include "relay/handshake.h"

#include <sys/random.h>

#include <cerrno>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/crypto/key_schedule.h"
#include "relay/async_util.h"

namespace corvane::relay {

namespace {

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until the buffer is full. On false the buffer may be partly filled and must not be used.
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

// What came in after our share: one of the two hellos, whole, and the bytes after it.
struct HelloRead {
    bool sealed = false;
    Bytes hello;
    Bytes early;
};

// The length of the hello at the start of buf, 0 while more is needed; nothing when buf
// cannot start an admitted hello.
std::optional<size_t> hello_length(ByteView buf, bool accept_previous) {
    // The sealed form is tried first, and a prefix that could still become one waits for more
    // bytes; the older parser sees only what the sealed parser has ruled out.
    auto sealed = core::parse_sealed_hello(buf);
    if (sealed.status != core::SealedHelloParse::Bad) return sealed.consumed;
    if (!accept_previous) return std::nullopt;
    auto previous = core::parse_client_hello(buf);
    if (previous.status == core::HelloParse::Bad) return std::nullopt;
    return previous.consumed;
}

asio::awaitable<Result<HelloRead>> read_hello(asio::ip::tcp::socket& sock, bool accept_previous) {
    Bytes buf;
    size_t have = 0;
    while (true) {
        // have counts the bytes received, while buf.size() includes unused room. At 5000 of 8192
        // only 3192 are free, so the buffer grows to 13192 before the next read.
        if (buf.size() - have < 4096) buf.resize(have + 8192);
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                     use_nothrow);
        if (ec) {
            // Nothing sent at all: a probe that only timed our share, or a client that gave up.
            if (have == 0) co_return make_error(ErrorCategory::Io, ec.message());
            co_return make_error(ErrorCategory::Protocol, "connection closed inside the hello");
        }
        have += n;
        auto len = hello_length(ByteView(buf.data(), have), accept_previous);
        if (!len) co_return make_error(ErrorCategory::Protocol, "not a client hello");
        if (*len == 0) continue;
        HelloRead out;
        // hello_length tells the length but not which form matched, so the sealed parser is asked
        // once more.
        out.sealed = core::parse_sealed_hello(ByteView(buf.data(), have)).status == core::SealedHelloParse::Done;
        // One read may carry frames behind the hello: of 300 bytes starting with a 116-byte hello,
        // 184 go to early.
        out.hello.assign(buf.begin(), buf.begin() + ptrdiff_t(*len));
        out.early.assign(buf.begin() + ptrdiff_t(*len), buf.begin() + ptrdiff_t(have));
        co_return out;
    }
}

// What the network part leaves for the checks; the private key is kept because the sealed hello's
// keys are derived from it later.
struct Exchange {
    core::X25519Key own_private{};
    core::KeyShare server_share{};
    HelloRead read;
};

asio::awaitable<Result<Exchange>> exchange(asio::ip::tcp::socket& sock, bool accept_previous) {
    Exchange x;
    if (!fill_random(x.own_private.data(), x.own_private.size()))
        co_return make_error(ErrorCategory::Io, "random source failed");
    // The share goes out before the hello is read because the client's mac covers it. A hello
    // recorded on another connection was made for a different share and fails the check.
    x.server_share = core::x25519_public(x.own_private);
    // Our share doubles as the keystream hello's server nonce: 32 bytes, new per connection.
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(x.server_share), use_nothrow);
    if (wec) co_return make_error(ErrorCategory::Io, wec.message());
    auto read = co_await read_hello(sock, accept_previous);
    if (!read) co_return read.error();
    x.read = std::move(read.value());
    co_return x;
}

}  // namespace

// The token id is only a claim until the mac matches, so the secret is returned after the
// comparison and not before.
Result<core::Digest> verify_client_hello(const core::ClientHello& hello, const core::ServerNonce& server_nonce,
                                         const TokenSet& tokens) {
    auto secret = tokens.secret_for(hello.token_id);
    if (!secret) return make_error(ErrorCategory::Auth, "unknown token");
    core::Digest expected = core::hello_mac(*secret, hello.token_id, hello.session_id, server_nonce, hello.client_nonce);
    if (!core::mac_equal(expected, hello.mac)) return make_error(ErrorCategory::Auth, "bad mac");
    return *secret;
}

Result<core::Digest> verify_sealed_hello(ByteView hello116, const core::KeyShare& server_share,
                                         const TokenSet& tokens) {
    // Parsed here to find the token id, but the mac is checked over the raw bytes, so the caller
    // must pass the hello exactly as it arrived, without the bytes after it.
    auto parsed = core::parse_sealed_hello(hello116);
    if (parsed.status != core::SealedHelloParse::Done) return make_error(ErrorCategory::Protocol, "not a client hello");
    auto secret = tokens.secret_for(parsed.hello.token_id);
    if (!secret) return make_error(ErrorCategory::Auth, "unknown token");
    if (!core::sealed_hello_mac_ok(*secret, server_share, hello116)) return make_error(ErrorCategory::Auth, "bad mac");
    return *secret;
}

asio::awaitable<Result<AcceptedCarrier>> accept_carrier(asio::ip::tcp::socket& sock, const TokenSet& tokens,
                                                        HandshakeOptions options) {
    // One limit spans sending the share and reading the hello, so a client sending a byte at a
    // time does not get a new limit with each read.
    auto done = co_await with_timeout(exchange(sock, options.accept_previous_hello), options.timeout, "hello timeout");
    if (!done) co_return done.error();
    Exchange& x = done.value();
    // A view into done, which must stay alive until the keys are derived.
    const ByteView hello(x.read.hello);
    if (!x.read.sealed) {
        // This form needs no key agreement, so the private key is dropped before anything else.
        core::x25519_forget(x.own_private);
        // The status needs no check: read_hello returns only once a parser has accepted these
        // bytes as whole.
        const core::ClientHello parsed = core::parse_client_hello(hello).hello;
        core::ServerNonce nonce{};
        std::copy(x.server_share.begin(), x.server_share.end(), nonce.begin());
        auto secret = verify_client_hello(parsed, nonce, tokens);
        if (!secret) co_return secret.error();
        auto ciphers = core::derive_carrier_ciphers(*secret, ByteView(nonce), ByteView(parsed.client_nonce),
                                                    /*is_server=*/true);
        co_return AcceptedCarrier{parsed.session_id, *secret, core::FrameSealer(ciphers.send),
                                  core::FrameOpener(ciphers.recv), std::move(x.read.early)};
    }
    auto secret = verify_sealed_hello(hello, x.server_share, tokens);
    if (!secret) co_return secret.error();
    const core::SealedHello parsed = core::parse_sealed_hello(hello).hello;
    // The derivation needs the private key, so it is forgotten only afterwards, yet before the
    // result is tested, so that a failed derivation drops it too.
    auto keys = core::derive_sealed_keys(*secret, x.own_private, parsed.client_share, x.server_share, hello);
    core::x25519_forget(x.own_private);
    if (!keys) co_return make_error(ErrorCategory::Auth, "bad key share");
    co_return AcceptedCarrier{parsed.session_id, *secret, core::FrameSealer(keys->s2c), core::FrameOpener(keys->c2s),
                              std::move(x.read.early)};
}

}  // namespace corvane::relay
