// Reads and writes on a local connection straight through the system calls, waiting on the
// event loop only when the socket has nothing to give or no room. A completed Asio operation
// is always handed to the loop's queue, which usually wakes the other loop thread and moves
// the connection there; a request and its reply are a few bytes each and need none of that.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <span>

#include "core/bytes.h"

namespace corvane::client {

// Bytes read (at least one), or 0 with `ec` set: asio::error::eof at the client's end, else
// the error. Each call is non-blocking by itself (MSG_DONTWAIT), whatever the socket's mode:
// switching the mode would cost a system call per connection.
asio::awaitable<size_t> read_now(asio::ip::tcp::socket& s, std::span<uint8_t> buf, asio::error_code& ec);

// Writes all of bytes; false on failure.
asio::awaitable<bool> write_now(asio::ip::tcp::socket& s, ByteView bytes);

// A reply sent by whichever thread learns first that it is due, while the connection's own
// coroutine is still waiting to be resumed: as much as the socket takes at once, never
// blocking. The coroutine then writes what is left, if anything.
class ReplyInAdvance {
public:
    // `bytes` must outlive this object.
    ReplyInAdvance(int fd, ByteView bytes) : fd_(fd), bytes_(bytes) {}
    // At most once, on any thread, while the connection is open.
    void send_now();
    // On the connection's coroutine: the rest of the reply. False on failure.
    asio::awaitable<bool> finish(asio::ip::tcp::socket& s);

private:
    int fd_;
    ByteView bytes_;
    std::atomic<size_t> sent_{0};
};

}  // namespace corvane::client
