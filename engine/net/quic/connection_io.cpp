// Driving a connection: datagrams in, packets out in paced bursts, and the one timer that
// carries every ngtcp2 deadline. Everything here runs on the connection's strand.
#include <sys/socket.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>

#include "net/endpoint_text.h"
#include "net/quic/close_reason.h"
#include "net/quic/connection_driver.h"

namespace corvane::quic {
namespace {

// A burst carries kBurstTimeNs at the pacing rate, at least kMinBurst datagrams.
constexpr double kBurstTimeNs = 2e6;
constexpr size_t kMinBurst = 10;
constexpr size_t kMaxBurst = 4 * kBurstDatagrams;
// Expiries already due that after_io serves itself before setting the timer.
constexpr int kDueRounds = 2;

}  // namespace

asio::awaitable<Result<Unit>> ConnectionDriver::run_client_handshake(std::shared_ptr<ConnectionDriver> self,
                                                                    std::chrono::milliseconds limit) {
    arm_read();
    after_io();
    asio::steady_timer deadline(strand_);
    deadline.expires_after(limit);
    std::weak_ptr<ConnectionDriver> weak = self;
    auto on_deadline = [weak, limit](std::error_code ec) {
        auto c = weak.lock();
        if (!c || ec || c->handshake_done_ || c->closed_) return;
        c->timed_out_ = true;
        c->fail_and_close("handshake timed out after " + std::to_string(limit.count()) + " ms", 0, nullptr);
    };
    deadline.async_wait(on_deadline);
    while (!handshake_done_ && !closed_) co_await wait_signal(signal_);
    deadline.cancel();
    if (handshake_done_ && !closed_) co_return Unit{};
    std::string why = close_reason();
    co_return make_error(timed_out_ ? ErrorCategory::Timeout : ErrorCategory::Io,
                         "QUIC handshake with " + net::endpoint_text(remote_) + " failed: " + why);
}

void ConnectionDriver::on_datagrams(const DatagramBatch& batch) {
    if (closed_) {
        if (!close_pkt_.empty()) (void)send_datagram(close_pkt_.data(), close_pkt_.size());
        return;
    }
    for (const auto& d : batch.items) {
        handle_packet(batch.data.data() + d.off, d.len, d.from);
        if (closed_) break;
    }
    after_io();
}

// ---- packets in ----

void ConnectionDriver::arm_read() {
    if (server_ || closed_) return;
    std::weak_ptr<ConnectionDriver> weak = weak_from_this();
    sock_->async_wait(asio::ip::udp::socket::wait_read, [weak](std::error_code ec) {
        if (auto c = weak.lock()) c->on_readable(ec);
    });
}

void ConnectionDriver::on_readable(std::error_code ec) {
    if (ec) return;
    std::array<uint8_t, kMaxBatchBytes> buf;
    for (size_t i = 0; i < kRecvBatch; ++i) {
        auto got = receive_batch(fd_, buf.data(), buf.size(), nullptr, nullptr);
        if (got.error) {
            if (got.error == ECONNREFUSED && !handshake_done_ && !closed_) {
                fail_and_close("connection refused by " + net::endpoint_text(remote_), 0, nullptr, false);
                return;
            }
            break;
        }
        if (closed_) {
            if (!close_pkt_.empty()) (void)send_datagram(close_pkt_.data(), close_pkt_.size());
            continue;
        }
        for_each_datagram(buf.data(), got, [&](const uint8_t* p, size_t n) {
            if (!closed_) handle_packet(p, n, remote_);
        });
    }
    if (!closed_) after_io();
    if (!sock_closed_) arm_read();
}

void ConnectionDriver::handle_packet(const uint8_t* data, size_t len, asio::ip::udp::endpoint from) {
    if (fec_intercept(data, len, from)) return;
    read_packet(data, len, from);
}

void ConnectionDriver::read_packet(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from) {
    ngtcp2_path path = fixed_path();
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(from.data());
    path.remote.addrlen = ngtcp2_socklen(from.size());
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
    if (rv != 0) {
        on_conn_error(rv);
        return;
    }
    if (handshake_flag_ && !handshake_reported_) {
        handshake_reported_ = true;
        if (alpn_bad_) {
            fail_and_close("peer did not select ALPN \"crq1\"", NGTCP2_CRYPTO_ERROR | 120, nullptr);
            return;
        }
        handshake_done_ = true;
        signal_.cancel();
        if (cc_trace_enabled()) start_trace();
        if (server_) notify_server_ready();
    }
}

void ConnectionDriver::on_conn_error(int rv) {
    switch (rv) {
    case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        finish_close(describe_close(ccerr));
        return;
    }
    case NGTCP2_ERR_CLOSING:
        finish_close("connection closing");
        return;
    case NGTCP2_ERR_DROP_CONN:
        finish_close("connection dropped");
        return;
    case NGTCP2_ERR_CRYPTO: {
        uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        fail_and_close(handshake_failure_text(tls_, alert), NGTCP2_CRYPTO_ERROR | alert, nullptr);
        return;
    }
    default:
        fail_and_close(std::string("QUIC error: ") + ngtcp2_strerror(rv), 0, &rv);
        return;
    }
}

// ---- packets out ----

BatchSender::Outcome ConnectionDriver::send_burst(const uint8_t* p, size_t n) {
    if (sock_closed_) return BatchSender::Outcome::Sent;
    return server_ ? sender_.send(p, n, kDatagramSize, remote_.data(), socklen_t(remote_.size()))
                   : sender_.send(p, n, kDatagramSize, nullptr, 0);
}

bool ConnectionDriver::send_datagram(const uint8_t* p, size_t n) {
    if (sock_closed_) return true;
    ssize_t r;
    do {
        r = server_ ? ::sendto(fd_, p, n, MSG_DONTWAIT, remote_.data(), remote_.size())
                    : ::send(fd_, p, n, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    // Other failures count as loss; QUIC recovers or times out.
    return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS));
}

// Only streams with something to send are looked at per packet; a stream leaves the list
// here once it has nothing to send or is blocked, and comes back through list_sendable.
std::shared_ptr<StreamState> ConnectionDriver::pick_stream(bool conn_credit) {
    std::shared_ptr<StreamState> best;
    int best_prio = 0;
    for (size_t i = 0; i < sendable_.size();) {
        auto& s = sendable_[i];
        if (s->blocked || !s->wants_send()) {
            s->listed_sendable = false;
            s = std::move(sendable_.back());
            sendable_.pop_back();
            continue;
        }
        ++i;
        if (!conn_credit && s->send.has_unsent()) continue;  // only a bare FIN can go
        int p = s->priority.load(std::memory_order_relaxed);
        if (!best || p > best_prio || (p == best_prio && s->last_served < best->last_served)) {
            best = s;
            best_prio = p;
        }
    }
    return best;
}

void ConnectionDriver::flush() {
    if (!conn_ || closed_) return;
    if (!pending_.empty()) {
        if (send_burst(pending_.data(), pending_.size()) == BatchSender::Outcome::Full) {
            ++stops_.socket_full;
            arm_retry();
            return;
        }
        sent_bytes_ += pending_.size();
        pending_.clear();
    }
    fec_send_out();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Datagrams are built end to end and leave in one call per burst; only the last of a
    // burst may be shorter than kDatagramSize.
    uint8_t* burst = burst_buf_.get();
    size_t used = 0;
    auto send_built = [&] {
        if (used == 0) return true;
        bool ok = send_burst(burst, used) == BatchSender::Outcome::Sent;
        if (ok) {
            sent_bytes_ += used;
            fec_send_out();
        } else {
            ++stops_.socket_full;
            pending_.assign(burst, burst + used);
            arm_retry();
        }
        used = 0;
        return ok;
    };
    ngtcp2_tstamp ts = now_ts();
    // A burst carries kBurstTimeNs at the pacing rate (at least the library's quantum and 10
    // datagrams): timer wake-ups come tens to hundreds of microseconds late, and bursts much
    // shorter than that lose most of the rate BBR asked for, which then shrinks its estimate
    // and the rate with it. The pacing delay scales with the bytes sent, so the average rate
    // is still the one BBR set.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    size_t by_rate = size_t(st.pacing_rate * kBurstTimeNs / double(kDatagramSize));  // bytes per ns
    size_t by_quantum = ngtcp2_conn_get_send_quantum(conn_) / kDatagramSize;
    size_t max_pkts = std::clamp<size_t>(std::max(by_rate, by_quantum), kMinBurst, kMaxBurst);
    size_t sent = 0;
    bool idle = false;
    for (;;) {
        bool conn_credit = ngtcp2_conn_get_max_data_left(conn_) > 0;
        if (!conn_credit) ++stops_.conn_blocked;
        auto s = pick_stream(conn_credit);
        std::array<SendSlice, 16> slices;
        std::array<ngtcp2_vec, 16> vec;
        size_t nvec = 0;
        uint64_t total = 0;
        bool fin = false;
        int64_t sid = -1;
        if (s) {
            nvec = s->send.unsent(slices, total);
            for (size_t i = 0; i < nvec; ++i) vec[i] = ngtcp2_vec{const_cast<uint8_t*>(slices[i].data), slices[i].len};
            fin = s->fin_requested && !s->fin_sent && s->send.is_rest(total);
            sid = s->id;
        }
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, burst + used, kDatagramSize, &ndatalen,
                                                        flags, sid, vec.data(), nvec, ts);
        if (nwrite < 0) {
            switch (nwrite) {
            case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                ++stops_.stream_blocked;
                s->blocked = true;
                continue;
            case NGTCP2_ERR_STREAM_SHUT_WR:
            case NGTCP2_ERR_STREAM_NOT_FOUND:
                if (!s->write_err) s->write_err = "stream is closed for writing";
                drop_send(*s);
                s->wsignal.cancel();
                continue;
            case NGTCP2_ERR_WRITE_MORE:
                account_sent(*s, uint64_t(ndatalen), fin, total);
                continue;
            default: {
                int rv = int(nwrite);
                fail_and_close(std::string("QUIC error: ") + ngtcp2_strerror(rv), 0, &rv);
                return;
            }
            }
        }
        if (s && ndatalen >= 0) account_sent(*s, uint64_t(ndatalen), fin, total);
        if (nwrite == 0) {
            ++(s ? stops_.cwnd_or_pacing : stops_.nothing_queued);
            idle = !s;
            break;
        }
        fec_on_built(burst + used, size_t(nwrite));
        used += size_t(nwrite);
        bool last_of_burst = size_t(nwrite) < kDatagramSize || used + kDatagramSize > kMaxBatchBytes;
        if (last_of_burst && !send_built()) break;
        if (++sent >= max_pkts) {
            ++stops_.burst_full;
            break;
        }
    }
    send_built();
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    fec_after_flush(idle);
}

void ConnectionDriver::account_sent(StreamState& s, uint64_t n, bool fin, uint64_t total) {
    s.send.advance(n);
    new_stream_bytes_ += n;
    if (fin && n == total) s.fin_sent = true;
    s.last_served = ++serve_tick_;
}

void ConnectionDriver::list_sendable(const std::shared_ptr<StreamState>& s) {
    if (s->listed_sendable || s->blocked || !s->wants_send()) return;
    s->listed_sendable = true;
    sendable_.push_back(s);
}

void ConnectionDriver::schedule_flush() {
    if (flush_posted_ || closed_) return;
    flush_posted_ = true;
    std::weak_ptr<ConnectionDriver> weak = weak_from_this();
    asio::post(strand_, [weak] {
        if (auto c = weak.lock()) {
            c->flush_posted_ = false;
            c->after_io();
        }
    });
}

// ---- timers ----

void ConnectionDriver::arm_retry() {
    if (retry_armed_) return;
    retry_armed_ = true;
    retry_timer_.expires_after(std::chrono::milliseconds(1));
    std::weak_ptr<ConnectionDriver> weak = weak_from_this();
    retry_timer_.async_wait([weak](std::error_code) {
        if (auto c = weak.lock()) {
            c->retry_armed_ = false;
            c->after_io();
        }
    });
}

// The timer is set again only when ngtcp2 wants it earlier than it is set: most packets move
// the expiry later (acknowledgement and loss timers), and re-arming for each one costs a
// system call. A timer that fires before anything is due is simply set for the real expiry.
void ConnectionDriver::arm_timer() {
    if (!conn_ || closed_) return;
    ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
    bool armed = armed_expiry_ != 0 && armed_expiry_ != UINT64_MAX;
    if (exp == armed_expiry_ || (armed && exp > armed_expiry_)) return;
    armed_expiry_ = exp;
    uint64_t gen = ++timer_gen_;
    if (exp == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(from_ts(exp));
    std::weak_ptr<ConnectionDriver> weak = weak_from_this();
    timer_.async_wait([weak, gen](std::error_code ec) {
        auto c = weak.lock();
        // A handler queued before a re-arm still runs, possibly with success.
        if (!c || ec || gen != c->timer_gen_) return;
        c->on_timer();
    });
}

void ConnectionDriver::on_timer() {
    armed_expiry_ = 0;
    if (!conn_ || closed_) return;
    ngtcp2_tstamp now = now_ts();
    if (ngtcp2_conn_get_expiry(conn_) > now) {  // set for an expiry that has since moved later
        arm_timer();
        return;
    }
    if (serve_expiry(now)) after_io();
}

bool ConnectionDriver::serve_expiry(ngtcp2_tstamp now) {
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv == 0) return true;
    if (rv == NGTCP2_ERR_IDLE_CLOSE)
        finish_close("idle time-out: nothing heard from " + net::endpoint_text(remote_) + " for 25 s");
    else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
        finish_close("handshake timed out");
    else
        fail_and_close(std::string("QUIC error: ") + ngtcp2_strerror(rv), 0, &rv);
    return false;
}

void ConnectionDriver::after_io() {
    if (closed_) return;
    flush();
    // An expiry already due is served here. After a lone packet (an acknowledgement, say) the
    // pacer's is, and a timer set for now cost two system calls and a trip through the loop
    // for nothing. A few rounds at most; then the timer takes over.
    for (int round = 0; round < kDueRounds && !closed_; ++round) {
        ngtcp2_tstamp now = now_ts();
        if (ngtcp2_conn_get_expiry(conn_) > now) break;
        if (!serve_expiry(now)) return;
        flush();
    }
    if (closed_) return;
    arm_timer();
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    srtt_ns_.store(int64_t(st.smoothed_rtt));
}

}  // namespace corvane::quic
