// How a connection ends: locally, by the peer, by a deadline or an error; and the admission
// that lifts a server connection's limits once its peer has logged in.
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/quic/connection_driver.h"

namespace corvane::quic {

// Every ending here funnels into finish_close, whose body takes effect once because it sets
// closed_ on the strand. A local close claims public_closed_ and records its reason on the
// caller's thread, then posts do_close; errors come through fail_and_close. Both can send a close
// packet through send_close before finish_close stops the timers and wakes the waiters. After a
// linger, release_network closes a client's socket or removes a server connection's routes.
void ConnectionDriver::close(uint64_t app_code, std::string_view reason) {
    bool expected = false;
    if (!public_closed_.compare_exchange_strong(expected, true)) return;
    set_reason("closed locally: application close " + std::to_string(app_code) +
               (reason.empty() ? "" : ": " + std::string(reason)));
    auto self = shared_from_this();
    // The handler runs after this call may have returned, so it owns a copy of the reason and a
    // reference to the connection.
    asio::post(strand_, [self, app_code, why = std::string(reason)] { self->do_close(app_code, why); });
}

asio::awaitable<void> ConnectionDriver::wait_closed() {
    auto op = asio::co_spawn(strand_, wait_closed_on_strand(shared_from_this()), asio::use_awaitable);
    co_await std::move(op);
}

// Loops because signal_ is also cancelled for other events, such as a finished handshake.
asio::awaitable<void> ConnectionDriver::wait_closed_on_strand(std::shared_ptr<ConnectionDriver> self) {
    while (!closed_) co_await wait_signal(signal_);
}

std::string ConnectionDriver::close_reason() const {
    std::lock_guard lk(info_mu_);
    return reason_;
}

void ConnectionDriver::set_reason(std::string r) {
    std::lock_guard lk(info_mu_);
    // The first reason wins. After close(3, "bye") the text stays "closed locally: application
    // close 3: bye", whatever finish_close passes later.
    if (reason_.empty()) reason_ = std::move(r);
}

Error ConnectionDriver::closed_error() const {
    return make_error(ErrorCategory::Io, "QUIC connection closed: " + close_reason());
}

// ---- admission ----

void ConnectionDriver::admit() {
    if (!server_) return;
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->do_admit(); });
}

void ConnectionDriver::start_admit_deadline(std::chrono::milliseconds limit, net::HandshakeGate::Ticket stranger) {
    stranger_ = std::move(stranger);
    admit_timer_.expires_after(limit);
    std::weak_ptr<ConnectionDriver> weak = weak_from_this();
    admit_timer_.async_wait([weak](std::error_code ec) {
        auto c = weak.lock();
        // Cancelling cannot recall a handler already queued with success, so the flags are checked
        // as well as ec.
        if (!c || ec || c->admitted_ || c->closed_) return;
        // Must precede do_close, which hands close_reason() to finish_close as the final text.
        c->set_reason("closed locally: login timed out");
        c->public_closed_ = true;
        c->do_close(1, "login timed out");
    });
}

void ConnectionDriver::do_admit() {
    // A second admission would grant the stream and byte credit twice.
    if (admitted_) return;
    admitted_ = true;
    admit_timer_.cancel();
    stranger_.release();
    if (!conn_ || closed_) return;
    ngtcp2_conn_extend_max_streams_bidi(conn_, kServerPeerBidiStreams - 1 + held_stream_credit_);
    return_conn_credit(kConnWindow - kUnadmittedWindow);
    // The raised limits reach the peer only in a later packet, so a flush is needed.
    schedule_flush();
}

// ---- closing ----

void ConnectionDriver::send_close(const ngtcp2_connection_close_error& ccerr) {
    if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::array<uint8_t, kDatagramSize> buf;
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n <= 0) return;
    // Kept so that datagrams arriving during the linger are answered with the same packet.
    close_pkt_.assign(buf.data(), buf.data() + n);
    (void)send_datagram(close_pkt_.data(), close_pkt_.size());
}

void ConnectionDriver::do_close(uint64_t code, const std::string& why) {
    if (closed_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(why.data()),
                                                        why.size());
    send_close(ccerr);
    finish_close(close_reason());
}

// A non-null liberr takes precedence over transport_code. With send false no packet is stored, so
// the linger is zero.
void ConnectionDriver::fail_and_close(const std::string& text, uint64_t transport_code, const int* liberr,
                                      bool send) {
    if (closed_) return;
    if (send) {
        ngtcp2_connection_close_error ccerr;
        if (liberr)
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, *liberr, nullptr, 0);
        else
            ngtcp2_connection_close_error_set_transport_error(&ccerr, transport_code, nullptr, 0);
        send_close(ccerr);
    }
    finish_close(text);
}

void ConnectionDriver::finish_close(const std::string& text) {
    if (closed_) return;
    // Set before any waiter is woken, since they recheck it and would otherwise wait again.
    closed_ = true;
    public_closed_ = true;
    set_reason(text);
    // Makes an expiry handler that is already queued see a stale generation and return.
    ++timer_gen_;
    timer_.cancel();
    retry_timer_.cancel();
    admit_timer_.cancel();
    trace_timer_.cancel();
    fec_timer_.cancel();
    slot_.reset();
    stranger_.release_failed();  // still held only when the client never logged in
    for (auto& [id, s] : streams_) s->wake();
    sendable_.clear();
    for (auto& s : incoming_) s->wake();
    signal_.cancel();
    // Linger briefly to repeat the close to a peer that missed it, then let go of the
    // socket / routes.
    ngtcp2_duration pto = conn_ ? ngtcp2_conn_get_pto(conn_) : 0;
    // Three probe time-outs, at least 300 ms: a PTO of 50 ms gives 300 ms, one of 200 ms gives 600
    // ms.
    auto linger =
        std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(3 * pto), std::chrono::milliseconds(300));
    if (close_pkt_.empty()) linger = std::chrono::nanoseconds(0);
    linger_timer_.expires_after(linger);
    std::weak_ptr<ConnectionDriver> weak = weak_from_this();
    linger_timer_.async_wait([weak](std::error_code) {
        if (auto c = weak.lock()) c->release_network();
    });
    if (server_) notify_server_closed();
}

void ConnectionDriver::release_network() {
    if (sock_closed_) return;
    sock_closed_ = true;
    if (!server_) {
        std::error_code ec;
        sock_->close(ec);
    }
    // Routes last until now so that late datagrams still reach on_datagrams and draw the repeated
    // close.
    unroute_all();
}

// ---- connection IDs the server routes to this connection ----

void ConnectionDriver::route(std::string key) {
    if (!router_) return;
    std::lock_guard lk(cid_mu_);
    // Remembered here so unroute_all can later remove each key from the router.
    my_cids_.insert(key);
    router_->add(std::move(key), weak_from_this());
}

void ConnectionDriver::unroute(const std::string& key) {
    if (!router_) return;
    {
        std::lock_guard lk(cid_mu_);
        my_cids_.erase(key);
    }
    router_->remove(key);
}

void ConnectionDriver::unroute_all() {
    if (!router_) return;
    std::lock_guard lk(cid_mu_);
    for (auto& k : my_cids_) router_->remove(k);
    my_cids_.clear();
}

}  // namespace corvane::quic
