/*
 * Copies ciphertext from the read-ahead buffer into out, refilling from the socket only once the
 * buffer is drained, then decrypts the appended range in place.
 */
#include "client/pool/encrypted_reader.h"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace corvane::client {

asio::awaitable<asio::error_code> EncryptedReader::read_exact(size_t n, Bytes& out) {
    size_t start = out.size();
    out.resize(start + n);
    size_t filled = 0;
    while (filled < n) {
        if (begin_ == end_) {
            begin_ = end_ = 0;
            asio::error_code ec;
            size_t got = co_await sock_.async_read_some(asio::buffer(buf_),
                                                        asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // The bytes kept here are still encrypted and the keystream has not moved past
                // them, so a caller must not use them.
                out.resize(start + filled);
                co_return ec;
            }
            end_ = got;
        }
        size_t take = std::min(n - filled, end_ - begin_);
        std::memcpy(out.data() + start + filled, buf_.data() + begin_, take);
        begin_ += take;
        filled += take;
    }
    recv_.apply_keystream(out.data() + start, n);
    co_return asio::error_code{};
}

}  // namespace corvane::client
