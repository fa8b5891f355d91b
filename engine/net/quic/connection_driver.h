// One QUIC connection driven over ngtcp2: the library's callbacks, the receive and send loop,
// the timers, and the streams' state. Each connection owns a strand; all ngtcp2 and stream
// state is touched only there. Public operations hop onto the strand with co_spawn and wait on
// signal timers (see transport_basics.h).
#pragma once
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/fec/fec_receiver.h"
#include "core/fec/fec_sender.h"
#include "net/quic/cc_trace.h"
#include "net/quic/quic_transport.h"
#include "net/quic/server_routing.h"
#include "net/quic/stream_state.h"
#include "net/quic/tls_context.h"
#include "net/quic/transport_basics.h"
#include "net/quic/udp_batch.h"

namespace corvane::quic {

class ServerEndpoint;

class ConnectionDriver : public Connection, public std::enable_shared_from_this<ConnectionDriver> {
public:
    ConnectionDriver(Strand strand, bool server, std::shared_ptr<asio::ip::udp::socket> sock,
                     asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote);
    ~ConnectionDriver() override;

    // ---- set-up, before the connection is shared with any other thread (connection_setup.cpp) ----

    Result<Unit> init_client(const ClientSettings& cs);
    // hd is the client's Initial carrying a valid Retry token; odcid is the destination it
    // first chose, recovered from that token.
    Result<Unit> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& odcid, std::shared_ptr<Credentials> cred,
                             std::shared_ptr<Router> router, std::weak_ptr<ServerEndpoint> endpoint,
                             const std::array<uint8_t, 32>& secret, std::unique_ptr<ConnectionSlot> slot);

    // ---- Connection ----

    asio::awaitable<Result<std::shared_ptr<Stream>>> open_bidi_stream() override;
    asio::awaitable<StreamOpening> open_bidi_stream_with(Bytes first, std::chrono::milliseconds limit,
                                                         std::function<void()> opened) override;
    asio::awaitable<Result<std::shared_ptr<Stream>>> accept_bidi_stream() override;
    void close(uint64_t app_code, std::string_view reason) override;
    bool closed() const override { return public_closed_.load(); }
    asio::awaitable<void> wait_closed() override;
    std::string close_reason() const override;
    std::chrono::nanoseconds smoothed_rtt() const override { return std::chrono::nanoseconds(srtt_ns_.load()); }
    asio::ip::udp::endpoint remote() const override { return remote_; }
    void admit() override;
    void enable_fec() override;
    void offer_fec() override;
    FecCounters fec_counters() const override;

    // ---- driving (connection_io.cpp) ----

    // Client: sends the Initial and waits for the handshake, at most `limit`.
    asio::awaitable<Result<Unit>> run_client_handshake(std::shared_ptr<ConnectionDriver> self,
                                                      std::chrono::milliseconds limit);
    // Server: datagrams routed to this connection by the receive loop.
    void on_datagrams(const DatagramBatch& batch);
    // Server: closes with "login timed out" unless admitted within `limit`; holds `stranger`
    // (its place among the connections not yet logged in) until admitted or closed.
    void start_admit_deadline(std::chrono::milliseconds limit, net::HandshakeGate::Ticket stranger);

    const Strand& strand() const { return strand_; }

private:
    friend class StreamHandle;

    // ---- ngtcp2 configuration (connection_setup.cpp) ----
    ngtcp2_path fixed_path();
    static ngtcp2_settings base_settings();
    static ngtcp2_transport_params base_params();
    static ngtcp2_callbacks base_callbacks();
    static ConnectionDriver* me(void* ud) { return static_cast<ConnectionDriver*>(ud); }
    bool is_remote_stream(int64_t sid) const { return bool(sid & 1) != server_; }

    // ---- stream callbacks, inside ngtcp2: must not call read/write (connection_streams.cpp) ----
    std::shared_ptr<StreamState> find_stream(int64_t sid);
    void on_stream_open(int64_t sid);
    void on_stream_data(int64_t sid, uint32_t flags, const uint8_t* data, size_t len);
    void on_acked(int64_t sid, uint64_t off, uint64_t len);
    void on_stream_close(int64_t sid, uint32_t flags, uint64_t code);
    void on_stream_reset(int64_t sid, uint64_t code);
    void on_stop_sending(int64_t sid, uint64_t code);
    void on_extend_stream_data(int64_t sid);
    // Bytes that will never be sent or acknowledged leave the connection's send budget.
    void drop_send(StreamState& s);
    // Unread bytes still count against the peer's connection credit; return it.
    void drop_recv(StreamState& s);
    // Grants the peer n more bytes on the connection.
    void return_conn_credit(uint64_t n);

    // ---- stream operations, on the strand (connection_streams.cpp) ----
    asio::awaitable<Result<size_t>> stream_read(std::shared_ptr<ConnectionDriver> self,
                                                std::shared_ptr<StreamState> s, std::span<uint8_t> buf);
    asio::awaitable<Result<Unit>> stream_write(std::shared_ptr<ConnectionDriver> self,
                                               std::shared_ptr<StreamState> s, ByteView data);
    void stream_finish(const std::shared_ptr<StreamState>& s);
    void stream_reset(const std::shared_ptr<StreamState>& s, uint64_t code);
    void stream_released(const std::shared_ptr<StreamState>& s);
    // A new stream if the peer allows one now; nothing before the handshake or while blocked.
    std::optional<Result<std::shared_ptr<StreamState>>> try_open_stream();
    asio::awaitable<Result<std::shared_ptr<Stream>>> open_on_strand(std::shared_ptr<ConnectionDriver> self);
    asio::awaitable<StreamOpening> open_with_on_strand(std::shared_ptr<ConnectionDriver> self, Bytes first,
                                                       Clock::time_point deadline, std::function<void()> opened);
    asio::awaitable<Result<std::shared_ptr<Stream>>> accept_on_strand(std::shared_ptr<ConnectionDriver> self);

    // ---- packets in and out, timers (connection_io.cpp) ----
    void arm_read();
    void on_readable(std::error_code ec);
    void handle_packet(const uint8_t* data, size_t len, asio::ip::udp::endpoint from);
    void read_packet(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from);
    void on_conn_error(int rv);
    BatchSender::Outcome send_burst(const uint8_t* p, size_t n);
    bool send_datagram(const uint8_t* p, size_t n);
    std::shared_ptr<StreamState> pick_stream(bool conn_credit);
    void flush();
    void account_sent(StreamState& s, uint64_t n, bool fin, uint64_t total);
    void arm_retry();
    void arm_timer();
    void on_timer();
    // Runs ngtcp2's due timers; false when that closed the connection.
    bool serve_expiry(ngtcp2_tstamp now);
    void after_io();
    void list_sendable(const std::shared_ptr<StreamState>& s);
    void schedule_flush();

    // ---- parity beside the packets, once enabled (connection_fec.cpp) ----
    struct Fec {
        explicit Fec(size_t max) : sender(max), receiver(max) {}
        core::fec::FecSender sender;
        core::fec::FecReceiver receiver;
        std::vector<Bytes> out;  // parity waiting for its group's datagrams to leave first
        Clock::time_point last_report{};
        bool timer_armed = false;
        bool sending = false;  // the peer agreed
    };
    // A datagram in our parity format: handled (or dropped) here, true. Other datagrams are
    // remembered for rebuilding and go on to QUIC, false.
    bool fec_intercept(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from);
    // A datagram just built for sending; closes its group when full.
    void fec_on_built(const uint8_t* p, size_t n);
    // Closes the open group; idle: the send loop ran dry behind it.
    void fec_close_group(bool idle);
    // Sends the parity whose groups have left. Only once the socket took every data datagram.
    void fec_send_out();
    // After a send loop: closes the group at a burst's end, sends reports, sets the timer.
    void fec_after_flush(bool idle);
    void fec_on_timer();
    void fec_publish();
    void fec_start(bool sending);
    ByteView peer_cid() const;

    // ---- congestion trace, when switched on (connection_trace.cpp) ----
    void start_trace();
    void arm_trace();
    void write_trace();

    // ---- admission and closing (connection_close.cpp) ----
    void do_admit();
    void send_close(const ngtcp2_connection_close_error& ccerr);
    void do_close(uint64_t code, const std::string& why);
    // Closes with a transport error: a TLS alert code, a library error, or NO_ERROR.
    void fail_and_close(const std::string& text, uint64_t transport_code, const int* liberr, bool send = true);
    void finish_close(const std::string& text);
    void release_network();
    void route(std::string key);
    void unroute(const std::string& key);
    void unroute_all();
    asio::awaitable<void> wait_closed_on_strand(std::shared_ptr<ConnectionDriver> self);
    Error closed_error() const;
    void set_reason(std::string r);

    // ---- the server endpoint hears of handshakes and closes (server_endpoint.cpp) ----
    void notify_server_ready();
    void notify_server_closed();

    Strand strand_;
    bool server_;
    std::shared_ptr<asio::ip::udp::socket> sock_;
    int fd_;
    asio::ip::udp::endpoint local_, remote_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::shared_ptr<Credentials> cred_;
    std::shared_ptr<Router> router_;
    std::weak_ptr<ServerEndpoint> endpoint_;
    std::array<uint8_t, 32> reset_secret_{};
    std::mutex cid_mu_;
    std::set<std::string> my_cids_;

    asio::steady_timer timer_, retry_timer_, linger_timer_, admit_timer_, trace_timer_, fec_timer_;
    asio::steady_timer signal_;  // handshake, accept, open and close waiters
    bool admitted_;
    uint64_t held_stream_credit_ = 0;
    std::unique_ptr<ConnectionSlot> slot_;
    net::HandshakeGate::Ticket stranger_;
    ngtcp2_tstamp armed_expiry_ = 0;
    uint64_t timer_gen_ = 0;
    bool retry_armed_ = false;
    bool flush_posted_ = false;
    bool handshake_flag_ = false;      // set inside the callback
    bool handshake_reported_ = false;  // acted on, outside it
    bool handshake_done_ = false;
    bool alpn_bad_ = false;
    bool timed_out_ = false;
    bool closed_ = false;  // strand view
    bool sock_closed_ = false;
    BatchSender sender_{fd_};
    std::unique_ptr<uint8_t[]> burst_buf_ = std::make_unique<uint8_t[]>(kMaxBatchBytes);
    Bytes pending_;  // a burst refused by a full socket buffer
    Bytes close_pkt_;

    std::map<int64_t, std::shared_ptr<StreamState>> streams_;
    std::vector<std::shared_ptr<StreamState>> sendable_;  // may hold streams with nothing left to send
    std::deque<std::shared_ptr<StreamState>> incoming_;
    uint64_t conn_buffered_ = 0;
    uint64_t conn_received_ = 0;  // stream bytes the peer sent, in order
    uint64_t conn_granted_ = 0;   // connection credit granted the peer, initial window included
    uint64_t sent_bytes_ = 0, new_stream_bytes_ = 0;  // since the last trace line
    SendStops stops_;                                  // since the last trace line
    Clock::time_point trace_start_, trace_last_;
    uint64_t serve_tick_ = 0;

    std::unique_ptr<Fec> fec_;
    FecCounters fec_published_;  // under info_mu_

    std::atomic<bool> public_closed_{false};
    std::atomic<int64_t> srtt_ns_{int64_t(500) * 1000 * 1000};
    mutable std::mutex info_mu_;
    std::string reason_;
};

}  // namespace corvane::quic
