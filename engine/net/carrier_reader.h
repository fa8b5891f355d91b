// Reads a carrier's frames: bytes off the socket into a buffer, cut into frames, each header
// opened where it lies and each payload opened as it is copied out into its own buffer (the
// receive direction's records in wire order). A record that fails its tag ends the reader:
// nothing after it is believed. Reading ahead means a frame usually costs no system call of
// its own.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

#include "core/bytes.h"
#include "core/protocol/frame_cipher.h"
#include "core/protocol/frame.h"
#include "core/result.h"

namespace corvane::net {

inline constexpr std::string_view kErrFrameAuth = "carrier frame failed authentication";

class CarrierReader {
public:
    struct Options {
        size_t buffer_bytes = 128 * 1024;  // grows when a frame needs more
        // Past this many bytes the keystream would repeat (keystream carriers): reading fails instead.
        uint64_t max_keystream_bytes = std::numeric_limits<uint64_t>::max();
        // Told the wire bytes of every read, so a carrier's traffic is counted once per read
        // rather than once per frame.
        std::function<void(size_t)> on_bytes_read;
    };

    // `early` holds bytes already read past the handshake, still encrypted.
    CarrierReader(asio::ip::tcp::socket& sock, core::FrameOpener opener, Options options, Bytes early = {});

    // The next frame; an error at end of stream, on a read failure, on a record that fails
    // its tag (Auth, kErrFrameAuth: the peer lacks the keys or the bytes were altered) or once the keystream is used up, after which the
    // reader is done. One reader at a time.
    asio::awaitable<Result<core::Frame>> read_frame();

    // Part of a frame has waited longer than `limit` for the rest. Any thread.
    bool stuck_mid_frame(std::chrono::nanoseconds limit) const;
    // No whole frame has come for longer than `limit` (counted from the reader's creation).
    // Any thread.
    bool silent_for(std::chrono::nanoseconds limit) const;

private:
    bool holds(size_t n) const { return end_ - pos_ >= n; }
    void note_partial_frame();
    asio::awaitable<Result<Unit>> read_more();

    asio::ip::tcp::socket& sock_;
    core::FrameOpener opener_;
    const uint64_t max_keystream_bytes_;
    const std::function<void(size_t)> on_bytes_read_;
    Bytes buf_;  // bytes [pos_, end_) not yet parsed, still encrypted
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t bytes_in_ = 0;  // keystream used
    // Steady-clock nanoseconds since when part of a frame has waited for the rest; 0 when none.
    std::atomic<int64_t> partial_since_{0};
    // Steady-clock nanoseconds of the last whole frame, or of the reader's creation.
    std::atomic<int64_t> last_frame_{0};
};

}  // namespace corvane::net
