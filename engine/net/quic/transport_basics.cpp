/*
 * Converts between the steady clock and ngtcp2's nanosecond timestamps, fills buffers with random
 * bytes, and suspends coroutines on signal timers.
 */
#include "net/quic/transport_basics.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::quic {

uint64_t now_ts() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point from_ts(uint64_t ts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

void rand_bytes(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Cancelling ends the wait with an error, which redirect_error captures so that it does not throw.
// A cancel with nobody waiting is not remembered, so check the condition before waiting.
asio::awaitable<void> wait_signal(asio::steady_timer& t) {
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace corvane::quic
