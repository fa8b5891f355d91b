/*
 * Runs the listening side of the transport: one UDP socket is read on the endpoint's strand, and
 * each datagram goes to the connection that owns its destination ID, gets a stateless answer, or
 * is dropped. A new client is normally sent a Retry first; only an Initial echoing a valid token
 * can pass the connection limit and the login gate and become a ConnectionDriver. Drivers run on
 * their own strands, so datagrams are posted to them, and they post back when ready or closed. The
 * handshaking set, the ready queue and the stopped flag are touched on the endpoint's strand,
 * which is why they need no lock.
 */
#include "net/quic/server_endpoint.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/crypto/hmac.h"
#include "core/fec/fec_wire.h"
#include "core/socket/socket_tuning.h"
#include "net/endpoint_text.h"

namespace corvane::quic {
namespace {

using asio::ip::udp;

constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// Stateless reset tokens must survive a restart, or the old connections' peers cannot be
// told: the secret comes from the server's private key, which does.
std::array<uint8_t, 32> stateless_reset_secret(const std::string& key_file) {
    // The file's raw bytes are the HMAC key, so replacing or even reformatting the key file
    // changes every token, and peers of older connections no longer recognise a reset.
    std::ifstream in(key_file, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return core::hmac_sha256(as_bytes(key), {as_bytes("corvane-quic-stateless-reset")});
}

// What callers hold. It moves accept() and stop() onto the endpoint's strand, and destroying it
// stops the server.
class ServerHandle : public Server {
public:
    explicit ServerHandle(std::shared_ptr<ServerEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    ~ServerHandle() override { stop(); }

    asio::awaitable<Result<std::shared_ptr<Connection>>> accept() override {
        // Passing endpoint_ as an argument keeps the endpoint alive inside the coroutine, even if
        // this handle is destroyed while an accept is pending.
        auto op = asio::co_spawn(endpoint_->strand(), endpoint_->accept_on_strand(endpoint_), asio::use_awaitable);
        co_return co_await std::move(op);
    }
    udp::endpoint local_endpoint() const override { return endpoint_->local(); }
    size_t connection_count() const override { return endpoint_->live_connections(); }
    void stop() override {
        // The lambda owns a reference because the destructor also comes through here and the
        // handle is gone by the time it runs.
        asio::post(endpoint_->strand(), [e = endpoint_] { e->stop(); });
    }

private:
    std::shared_ptr<ServerEndpoint> endpoint_;
};

}  // namespace

// Refills by elapsed time, capped at one second's worth. A refusal keeps the fraction earned so
// far: at 100 per second, 0.4 tokens become 0.9 after 5 ms and are refused, then 1.1 after 2 ms
// more, which pays for one and leaves 0.1.
bool TokenBucket::take(Clock::time_point now) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(double(rate_), tokens_ + elapsed * rate_);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

// The socket descriptor and the signal are built from the members sock_ and strand_, as the
// parameters have been moved from by then. Members initialise in declaration order, so the class
// must declare those two first.
ServerEndpoint::ServerEndpoint(asio::any_io_executor ex, Strand strand, std::shared_ptr<udp::socket> sock,
                               udp::endpoint local, std::shared_ptr<Credentials> cred,
                               const std::array<uint8_t, 32>& reset_secret, const ServerSettings& settings)
    : ex_(std::move(ex)),
      strand_(std::move(strand)),
      sock_(std::move(sock)),
      fd_(sock_->native_handle()),
      local_(local),
      cred_(std::move(cred)),
      reset_secret_(reset_secret),
      max_connections_(settings.max_connections),
      admit_deadline_(settings.admit_deadline),
      login_gate_(settings.login_gate),
      on_gate_refusal_(settings.on_gate_refusal),
      resets_(settings.stateless_resets_per_second),
      signal_(strand_) {
    make_signal(signal_);
    // New for each endpoint, so Retry tokens from before a restart fail to verify. Unlike the
    // reset secret it need not last, since a token is good for only ten seconds.
    rand_bytes(retry_secret_.data(), retry_secret_.size());
}

// Each wait fires once, so on_readable arms the next. The handler holds a weak pointer, so a
// pending wait does not keep the endpoint alive.
void ServerEndpoint::arm_read() {
    if (stopped_) return;
    std::weak_ptr<ServerEndpoint> weak = weak_from_this();
    sock_->async_wait(udp::socket::wait_read, [weak](std::error_code ec) {
        if (auto s = weak.lock()) s->on_readable(ec);
    });
}

// Drains the socket and groups datagrams by connection, so each driver gets one post per wake-up
// with its datagrams in arrival order. The loop is bounded to give accepts and notifications their
// turn on the strand; data left over makes the next wait complete at once.
void ServerEndpoint::on_readable(std::error_code ec) {
    if (ec || stopped_) return;
    std::vector<std::pair<std::shared_ptr<ConnectionDriver>, DatagramBatch>> batches;
    uint8_t* buf = recv_buf_.get();
    for (size_t i = 0; i < 4 * kRecvBatch; ++i) {
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        auto got = receive_batch(fd_, buf, kMaxBatchBytes, &ss, &sl);
        // An empty socket ends the drain here too; what was already collected is still delivered
        // below.
        if (got.error) break;
        udp::endpoint from;
        if (sl > from.capacity()) continue;
        std::memcpy(from.data(), &ss, sl);
        from.resize(sl);
        for_each_datagram(buf, got, [&](const uint8_t* p, size_t n) {
            auto conn = route(p, n, from);
            if (!conn) return;
            auto it = std::find_if(batches.begin(), batches.end(), [&](auto& b) { return b.first == conn; });
            if (it == batches.end()) {
                batches.emplace_back(conn, DatagramBatch{});
                it = std::prev(batches.end());
            }
            it->second.add(p, n, from);
        });
    }
    for (auto& [c, b] : batches) {
        asio::post(c->strand(), [c = c, b = std::move(b)] { c->on_datagrams(b); });
    }
    arm_read();
}

// Returns the driver that should get the datagram, or null when it was dropped or answered here.
// The checks run from cheap to costly, and a driver is created only after all of them have passed.
std::shared_ptr<ConnectionDriver> ServerEndpoint::route(const uint8_t* data, size_t n, const udp::endpoint& from) {
    // Parity beside a connection's packets goes to that connection; for nobody else it is
    // dropped (never a version negotiation or a reset: it is not a QUIC packet).
    if (core::fec::is_fec_datagram(ByteView(data, n))) {
        auto dcid = core::fec::fec_destination(ByteView(data, n));
        return dcid ? router_->find(cid_key(dcid->data(), dcid->size())) : nullptr;
    }
    ngtcp2_version_cid vc;
    // Short headers do not carry the length of their destination ID, so the IDs this server issues
    // must be kCidLen bytes long.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(vc, from);
        return nullptr;
    }
    if (rv != 0) return nullptr;
    if (auto c = router_->find(cid_key(vc.dcid, vc.dcidlen))) return c;
    // A clear top bit means a short header, which only an established connection uses, so it
    // cannot start a new one.
    if (!(data[0] & 0x80)) {
        // A connection we do not know, from before a restart say: tell the peer at once
        // instead of letting it wait out its idle time-out.
        send_stateless_reset(vc.dcid, vc.dcidlen, n, from);
        return nullptr;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0 || hd.type != NGTCP2_PKT_INITIAL) return nullptr;
    // No TLS session and no connection for an address that has not echoed a Retry token.
    if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        // A client the gate would refuse after the Retry is refused now, without the Retry's
        // round trip and work. Nothing is counted for an address not yet validated, so a
        // forged one can only bring a refusal to the address it names.
        if (login_gate_ && refused(login_gate_->check(from.address()), hd, from)) return nullptr;
        // Nothing is remembered about the client: the token itself carries its original
        // destination ID, which verification below recovers into odcid.
        send_retry(hd, from);
        return nullptr;
    }
    ngtcp2_cid odcid;
    // The token is bound to the client's address, the version and the ID chosen in the Retry. One
    // echoed from another address, or 11 seconds after issue, is refused.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret_.data(),
                                         retry_secret_.size(), hd.version, from.data(), ngtcp2_socklen(from.size()),
                                         &hd.dcid, kRetryTokenLifetime, now_ts()) != 0) {
        send_initial_close(hd, from, NGTCP2_INVALID_TOKEN);
        return nullptr;
    }
    // With a limit of 4096, a client arriving at 4095 live connections continues and one arriving
    // at 4096 is refused. This comes before the gate, so a client turned away for lack of room
    // never enters it.
    if (live_->load() >= max_connections_) {
        send_initial_close(hd, from, NGTCP2_CONNECTION_REFUSED);
        return nullptr;
    }
    net::HandshakeGate::Ticket stranger;
    if (login_gate_ && refused(login_gate_->enter(from.address(), stranger), hd, from)) return nullptr;
    auto conn = std::make_shared<ConnectionDriver>(asio::make_strand(ex_), true, sock_, local_, from);
    // The driver gets only a weak pointer to the endpoint; a strong one would form a cycle with
    // handshaking_ and ready_, which own drivers.
    if (!conn->init_server(hd, odcid, cred_, router_, weak_from_this(), reset_secret_,
                           std::make_unique<ConnectionSlot>(live_)))
        return nullptr;
    conn->start_admit_deadline(admit_deadline_, std::move(stranger));
    // Must be recorded here, because on_ready ignores a connection it does not find in this set.
    handshaking_.insert(conn);
    return conn;
}

// Answers a client the gate turned away; true when it did.
bool ServerEndpoint::refused(net::HandshakeGate::Verdict verdict, const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
    if (verdict == net::HandshakeGate::Verdict::Admitted) return false;
    // Runs on the endpoint's strand, so a slow callback delays reading for every connection.
    if (on_gate_refusal_) on_gate_refusal_(from, verdict);
    send_initial_close(hd, from, NGTCP2_CONNECTION_REFUSED);
    return true;
}

// Best effort: a full socket buffer or an error just loses the reply, as the network might.
void ServerEndpoint::send_to(const uint8_t* p, size_t n, const udp::endpoint& to) {
    (void)::sendto(fd_, p, n, MSG_DONTWAIT, to.data(), to.size());
}

void ServerEndpoint::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    // The client addresses its next Initial to this fresh ID, and the token is tied to it.
    rand_bytes(scid.data, kCidLen);
    std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    ngtcp2_ssize tokenlen =
        ngtcp2_crypto_generate_retry_token(token.data(), retry_secret_.data(), retry_secret_.size(), hd.version,
                                           to.data(), ngtcp2_socklen(to.size()), &scid, &hd.dcid, now_ts());
    if (tokenlen < 0) return;
    std::array<uint8_t, kDatagramSize> buf;
    ngtcp2_ssize len = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                 token.data(), size_t(tokenlen));
    if (len > 0) send_to(buf.data(), size_t(len), to);
}

// Refuses an Initial without keeping any state for it.
void ServerEndpoint::send_initial_close(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, uint64_t code) {
    std::array<uint8_t, kDatagramSize> buf;
    // The client's source ID becomes the destination and its destination ID the source.
    ngtcp2_ssize len = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                            code, nullptr, 0);
    if (len > 0) send_to(buf.data(), size_t(len), to);
}

// Smaller than the packet that caused it, so two endpoints can never answer each other for ever.
void ServerEndpoint::send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t received,
                                          const udp::endpoint& to) {
    constexpr size_t kTokenLen = NGTCP2_STATELESS_RESET_TOKENLEN;
    // Checked before the bucket, so packets too short to answer use up no allowance.
    if (dcidlen != kCidLen || received < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + kTokenLen + 1) return;
    if (!resets_.take(Clock::now())) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, dcid, dcidlen);
    uint8_t token[kTokenLen];
    if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid) != 0)
        return;
    std::array<uint8_t, 64> random;
    // A reset is randlen bytes plus the 16-byte token. For 23 bytes received, the least accepted,
    // randlen is 5 and the reset 21 bytes; for 1200 received, randlen stops at 64 and the reset is
    // 80.
    size_t randlen = std::min(random.size(), received - 1 - kTokenLen - 1);
    rand_bytes(random.data(), randlen);
    std::array<uint8_t, 128> buf;
    ngtcp2_ssize len = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token, random.data(), randlen);
    if (len > 0) send_to(buf.data(), size_t(len), to);
}

void ServerEndpoint::send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to) {
    std::array<uint8_t, 256> buf;
    uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused;
    rand_bytes(&unused, 1);
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                          vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send_to(buf.data(), size_t(n), to);
}

void ServerEndpoint::on_ready(const std::shared_ptr<ConnectionDriver>& c) {
    // Erasing doubles as the test: a connection already closed, already queued or dropped by
    // stop() is no longer in the set and must not be queued.
    if (!handshaking_.erase(c)) return;
    if (stopped_) {
        c->close(0, "server stopped");
        return;
    }
    ready_.push_back(c);
    signal_.cancel();
}

// An accepted connection is in neither container, and then both erasures do nothing.
void ServerEndpoint::on_closed(const std::shared_ptr<ConnectionDriver>& c) {
    handshaking_.erase(c);
    std::erase(ready_, c);
}

void ServerEndpoint::stop() {
    if (stopped_) return;
    // Set first, so that no later handler reads or arms the socket again. The socket is cancelled
    // rather than closed because the drivers share it. A driver may be found in more than one
    // container; closing it twice is harmless as close is idempotent.
    stopped_ = true;
    std::error_code ec;
    sock_->cancel(ec);
    for (auto& c : router_->all()) c->close(0, "server stopped");
    for (auto& c : handshaking_) c->close(0, "server stopped");
    for (auto& c : ready_) c->close(0, "server stopped");
    handshaking_.clear();
    ready_.clear();
    signal_.cancel();
}

asio::awaitable<Result<std::shared_ptr<Connection>>> ServerEndpoint::accept_on_strand(
    std::shared_ptr<ServerEndpoint> self) {
    for (;;) {
        while (!ready_.empty()) {
            auto c = ready_.front();
            ready_.pop_front();
            // A driver can close on its own strand before its on_closed reaches this one, so the
            // queue may still hold dead connections.
            if (!c->closed()) co_return std::shared_ptr<Connection>(c);
        }
        if (stopped_) co_return make_error(ErrorCategory::Io, "QUIC server stopped");
        // Waking proves nothing: another accept may have taken the connection, so the loop checks
        // the queue and the flag again.
        co_await wait_signal(signal_);
    }
}

void ConnectionDriver::notify_server_ready() {
    auto endpoint = endpoint_.lock();
    if (!endpoint) return;
    // Keeps the driver alive until the endpoint's strand has handled the notice.
    auto self = shared_from_this();
    asio::post(endpoint->strand(), [endpoint, self] { endpoint->on_ready(self); });
}

void ConnectionDriver::notify_server_closed() {
    auto endpoint = endpoint_.lock();
    if (!endpoint) return;
    auto self = shared_from_this();
    asio::post(endpoint->strand(), [endpoint, self] { endpoint->on_closed(self); });
}

Result<std::shared_ptr<Server>> listen(asio::any_io_executor ex, udp::endpoint local, ServerSettings settings) {
    auto cred = server_credentials(settings);
    if (!cred) return cred.error();
    Strand strand = asio::make_strand(ex);
    // Bound to the strand, so the read handlers run there without further dispatch.
    auto sock = std::make_shared<udp::socket>(strand);
    std::error_code ec;
    sock->open(local.protocol(), ec);
    if (!ec) core::tune_udp_socket(sock->native_handle());
    // The result is ignored because receiving works without GRO, only with fewer datagrams per
    // call.
    if (!ec) (void)enable_udp_gro(sock->native_handle());
    if (!ec) sock->bind(local, ec);
    if (!ec) sock->non_blocking(true, ec);
    udp::endpoint bound;
    // Asks the socket for its address, since binding to port 0 lets the system choose the port.
    if (!ec) bound = sock->local_endpoint(ec);
    if (ec)
        return make_error(ErrorCategory::Io, "cannot listen on UDP " + net::endpoint_text(local) + ": " + ec.message());
    auto endpoint = std::make_shared<ServerEndpoint>(ex, strand, sock, bound, *cred,
                                                     stateless_reset_secret(settings.key_file), settings);
    // Posted only once the shared pointer exists, because arm_read needs weak_from_this and must
    // run on the strand.
    asio::post(strand, [endpoint] { endpoint->arm_read(); });
    return std::shared_ptr<Server>(std::make_shared<ServerHandle>(endpoint));
}

}  // namespace corvane::quic
