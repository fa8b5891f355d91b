/*
 * Tries the system call first and waits on the event loop only when the socket would block, then
 * tries again. ReplyInAdvance splits one reply between two threads: send_now writes what fits and
 * publishes the count in sent_, and finish writes the remainder through write_now.
 */
#include "client/tunnel/direct_io.h"

#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace corvane::client {

namespace {

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

asio::error_code errno_code(int e) { return asio::error_code(e, asio::error::get_system_category()); }

}  // namespace

// The buffer must not be empty: recv returns 0 for it, which would be taken as the end of input.
asio::awaitable<size_t> read_now(asio::ip::tcp::socket& s, std::span<uint8_t> buf, asio::error_code& ec) {
    ec.clear();
    while (true) {
        ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) co_return size_t(n);
        if (n == 0) {
            ec = asio::error::eof;
            co_return 0;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (!would_block(e)) {
            ec = errno_code(e);
            co_return 0;
        }
        // Readiness is only a hint, so the loop goes back to recv. A failed or cancelled wait
        // lands in ec instead of throwing.
        co_await s.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return 0;
    }
}

asio::awaitable<bool> write_now(asio::ip::tcp::socket& s, ByteView bytes) {
    asio::error_code ec;
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error here rather than as a SIGPIPE that
        // could end the process.
        ssize_t n = ::send(s.native_handle(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (n == 0 || !would_block(e)) co_return false;
        co_await s.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
    }
    co_return true;
}

void ReplyInAdvance::send_now() {
    size_t done = 0;
    while (done < bytes_.size()) {
        ssize_t n = ::send(fd_, bytes_.data() + done, bytes_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // full or failed: finish() writes the rest or reports the failure
    }
    // Stored once, after the last send, so finish must run after this: earlier it would read 0 and
    // send the same bytes twice. If 4 of 10 bytes went out, finish writes the other 6.
    sent_.store(done, std::memory_order_release);
}

asio::awaitable<bool> ReplyInAdvance::finish(asio::ip::tcp::socket& s) {
    size_t done = sent_.load(std::memory_order_acquire);
    if (done == bytes_.size()) co_return true;
    co_return co_await write_now(s, ByteView(bytes_.data() + done, bytes_.size() - done));
}

}  // namespace corvane::client
