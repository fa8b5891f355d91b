// Reads exact byte counts off a carrier and decrypts them with the receive keystream.
// Reads ahead into a buffer so a frame usually costs no extra system call; the keystream
// still advances byte for byte in wire order.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/bytes.h"
#include "core/crypto/chacha20.h"

namespace corvane::client {

class EncryptedReader {
public:
    EncryptedReader(asio::ip::tcp::socket& sock, core::ChaCha20Stream recv) : sock_(sock), recv_(recv) {
        buf_.resize(kBufferSize);
    }

    // Appends exactly n decrypted bytes to out; error on end of stream or socket error.
    asio::awaitable<asio::error_code> read_exact(size_t n, Bytes& out);

private:
    static constexpr size_t kBufferSize = 256 * 1024;
    asio::ip::tcp::socket& sock_;
    core::ChaCha20Stream recv_;
    Bytes buf_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace corvane::client
