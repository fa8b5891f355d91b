// One stream as its connection sees it, on the connection's strand: the two buffers, how far
// each direction has got, and the signals its reader and writer wait on.
#pragma once
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "net/quic/stream_buffers.h"
#include "net/quic/transport_basics.h"

namespace corvane::quic {

struct StreamState {
    StreamState(int64_t sid, const Strand& ex) : id(sid), rsignal(ex), wsignal(ex) {
        make_signal(rsignal);
        make_signal(wsignal);
    }
    int64_t id;
    std::atomic<int> priority{0};

    ReceiveBuffer recv;
    bool recv_fin = false;
    std::optional<std::string> read_err;

    SendBuffer send;
    bool fin_requested = false, fin_sent = false, blocked = false, send_dropped = false;
    bool listed_sendable = false;  // in the connection's list of streams with bytes to send
    std::optional<std::string> write_err;

    bool gone = false;      // ngtcp2 closed the stream
    bool orphaned = false;  // the application dropped its handle
    uint64_t last_served = 0;

    asio::steady_timer rsignal, wsignal;

    bool wants_send() const {
        return !send_dropped && !write_err && (send.has_unsent() || (fin_requested && !fin_sent));
    }
    void wake() {
        rsignal.cancel();
        wsignal.cancel();
    }
};

}  // namespace corvane::quic
